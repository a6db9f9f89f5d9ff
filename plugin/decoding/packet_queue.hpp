#pragma once

#include "decoding/queued_packet.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <util/base.h>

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

	// The overload rule of a decoder's worker, run after each packet: when
	// at least threshold packets wait, logs warning (a format whose one %d
	// is that length) once at warning level, then releases the oldest
	// packets undecoded while more than target remain, showing each to
	// onDrop first. Decoding late is worse than not decoding at all.
	template<typename OnDrop>
	void discardBacklog(int32_t threshold, int32_t target, const char *warning, OnDrop &&onDrop)
	{
		const int32_t length = size();
		if (length < threshold)
			return;
		blog(LOG_WARNING, warning, length);
		while (size() > target) {
			if (std::unique_ptr<QueuedPacket> dropped = tryPop())
				onDrop(*dropped);
		}
	}

private:
	std::deque<std::unique_ptr<QueuedPacket>> packets; // oldest at the front
	std::mutex mutex;                                  // guards packets
	std::condition_variable condition;                 // signalled on every push and on close
	std::atomic<bool> closed{false};
};
