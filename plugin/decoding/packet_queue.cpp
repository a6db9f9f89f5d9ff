// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/packet_queue.hpp"

// Passes packets between threads under one mutex, with running totals of the queued payloads so
// that backlog checks need no walk through the deque. A push adds to the totals and takeFront
// subtracts the same amounts, whether pop or tryPop called it.
void PacketQueue::push(std::unique_ptr<QueuedPacket> packet)
{
	if (closed || !packet)
		return; // the packet is released here
	{
		std::lock_guard lock(mutex);
		// Both totals are updated before the move below, which leaves packet null.
		withPayload += packet->data.empty() ? 0 : 1;
		payloadBytes += packet->data.size();
		packets.push_back(std::move(packet));
	}
	condition.notify_all();
}

std::unique_ptr<QueuedPacket> PacketQueue::pop()
{
	std::unique_lock lock(mutex);
	// The condition is tested again after each wake-up, so a spurious one, or a packet already
	// taken by tryPop, means more waiting.
	condition.wait(lock, [this] { return closed || !packets.empty(); });
	return takeFront();
}

std::unique_ptr<QueuedPacket> PacketQueue::tryPop()
{
	std::lock_guard lock(mutex);
	return takeFront();
}

std::unique_ptr<QueuedPacket> PacketQueue::takeFront()
{
	if (packets.empty())
		return nullptr;
	std::unique_ptr<QueuedPacket> packet = std::move(packets.front());
	packets.pop_front();
	withPayload -= packet->data.empty() ? 0 : 1;
	payloadBytes -= packet->data.size();
	return packet;
}

int32_t PacketQueue::size()
{
	std::lock_guard lock(mutex);
	return static_cast<int32_t>(packets.size());
}

int32_t PacketQueue::backlog()
{
	std::lock_guard lock(mutex);
	return withPayload;
}

uint64_t PacketQueue::backlogBytes()
{
	std::lock_guard lock(mutex);
	return payloadBytes;
}

void PacketQueue::close()
{
	{
		// Set under the mutex so a worker between its empty check and its
		// wait cannot miss the wake-up.
		std::lock_guard lock(mutex);
		closed = true;
	}
	condition.notify_all();
}
