#pragma once

#include "decoding/queued_packet.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// Unbounded first-in-first-out queue of received packets between the
// delivery thread (push) and one decoder worker (pop). The queue owns what it
// holds; pop and tryPop hand ownership to the caller. Once closed it stays
// closed: pushes are refused and pop no longer waits.
class PacketQueue {
public:
	PacketQueue() = default;
	PacketQueue(const PacketQueue &) = delete;
	PacketQueue &operator=(const PacketQueue &) = delete;

	// Appends the packet and wakes the waiters; a closed queue releases it.
	void push(std::unique_ptr<QueuedPacket> packet);
	// Waits until a packet is queued or the queue is closed. Returns the
	// oldest packet, or null when the queue is closed and empty.
	std::unique_ptr<QueuedPacket> pop();
	// The oldest packet, or null when the queue is empty; never waits.
	std::unique_ptr<QueuedPacket> tryPop();
	int32_t size();
	void close();

private:
	std::deque<std::unique_ptr<QueuedPacket>> packets; // oldest at the front
	std::mutex mutex;                                  // guards packets
	std::condition_variable condition;                 // signalled on every push and on close
	std::atomic<bool> closed{false};
};
