// SPDX-License-Identifier: GPL-2.0-or-later
// The packet queue between the delivery thread and a decoder worker.

#include "decoding/packet_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

std::unique_ptr<QueuedPacket> packet(int tag, size_t size = 4)
{
	return std::make_unique<QueuedPacket>(QueuedPacket{std::vector<uint8_t>(size, uint8_t(tag)), 101, tag});
}

// Runs pop() on another thread; fails the test instead of hanging when pop
// does not return.
std::unique_ptr<QueuedPacket> popWithin(PacketQueue &queue, std::chrono::seconds limit)
{
	auto result = std::async(std::launch::async, [&queue] { return queue.pop(); });
	if (result.wait_for(limit) != std::future_status::ready) {
		ADD_FAILURE() << "pop did not return";
		queue.close(); // lets the waiting pop go so the test can end
	}
	return result.get();
}

TEST(DecodingPacketQueue, KeepsArrivalOrderAndHandsOwnershipOut)
{
	PacketQueue queue;
	EXPECT_EQ(queue.tryPop(), nullptr);
	for (int tag = 1; tag <= 3; tag++)
		queue.push(packet(tag, size_t(tag) * 10));
	EXPECT_EQ(queue.size(), 3);

	std::unique_ptr<QueuedPacket> first = queue.pop();
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->tag, 1);
	EXPECT_EQ(first->data.size(), 10u);
	std::unique_ptr<QueuedPacket> second = queue.tryPop();
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->tag, 2);
	EXPECT_EQ(queue.size(), 1);
	EXPECT_EQ(queue.pop()->tag, 3);
	EXPECT_EQ(queue.tryPop(), nullptr);
	EXPECT_EQ(queue.size(), 0);
}

TEST(DecodingPacketQueue, ClosedQueueRefusesPushesButStillHandsOutWhatItHolds)
{
	PacketQueue queue;
	queue.push(packet(1));
	queue.push(packet(2));
	queue.close();
	queue.push(packet(3)); // released at once
	EXPECT_EQ(queue.size(), 2);
	EXPECT_EQ(popWithin(queue, std::chrono::seconds(5))->tag, 1);
	EXPECT_EQ(popWithin(queue, std::chrono::seconds(5))->tag, 2);
	EXPECT_EQ(popWithin(queue, std::chrono::seconds(5)), nullptr) << "closed and empty: no wait";
	queue.close(); // closing twice is harmless
	EXPECT_EQ(queue.tryPop(), nullptr);
}

TEST(DecodingPacketQueueThreaded, WaitingPopWakesOnPushAndOnClose)
{
	PacketQueue queue;
	auto waiting = std::async(std::launch::async, [&queue] { return queue.pop(); });
	EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
		<< "pop returned from an open, empty queue";
	queue.push(packet(7));
	ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
	EXPECT_EQ(waiting.get()->tag, 7);

	auto closing = std::async(std::launch::async, [&queue] { return queue.pop(); });
	std::this_thread::sleep_for(std::chrono::milliseconds(50)); // most likely waiting by now
	queue.close();
	ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
	EXPECT_EQ(closing.get(), nullptr);
}

TEST(DecodingPacketQueueThreaded, ProducerAndConsumerSeeEveryPacketInOrder)
{
	// Odd payload sizes and a consumer that mixes pop and tryPop.
	constexpr int kCount = 20000;
	PacketQueue queue;
	std::thread producer([&queue] {
		for (int tag = 0; tag < kCount; tag++)
			queue.push(packet(tag, size_t(tag % 37)));
		queue.close();
	});
	int expected = 0;
	bool inOrder = true;
	for (;;) {
		std::unique_ptr<QueuedPacket> p = expected % 3 ? nullptr : queue.tryPop();
		if (!p)
			p = queue.pop();
		if (!p)
			break;
		inOrder = inOrder && p->tag == expected && p->data.size() == size_t(expected % 37);
		expected++;
	}
	producer.join();
	EXPECT_TRUE(inOrder);
	EXPECT_EQ(expected, kCount);
}

} // namespace
