// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "decoding/queued_packet.hpp"
#include "logging/log_limiter.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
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
	// The queued packets that carry a payload: what decoding is behind by.
	// Empty payloads cost nothing to decode and do not count.
	int32_t backlog();
	// The payload bytes queued.
	uint64_t backlogBytes();
	void close();

	// The overload rule of a decoder's worker, run after each packet: when
	// the backlog is at least threshold, logs warning (a format whose one
	// %d is the backlog) at warning level, then releases the oldest packets
	// undecoded while the backlog is above target, showing each to onDrop
	// first. Decoding late is worse than not decoding at all. The warning
	// goes through warningLog: for a stream that overloads again and again
	// one line a second at most, which counts the overloads no line told.
	// Returns whether it dropped anything.
	template<typename OnDrop>
	bool discardBacklog(int32_t threshold, int32_t target, const char *warning, LogLimiter &warningLog,
			    uint64_t nowNs, OnDrop &&onDrop)
	{
		const int32_t length = backlog();
		if (length < threshold)
			return false;
		if (warningLog.allow(nowNs)) {
			char line[256];
			std::snprintf(line, sizeof line, warning, length);
			if (const uint64_t more = warningLog.heldBackBefore())
				blog(LOG_WARNING, "%s (%llu more since the last such line)", line,
				     static_cast<unsigned long long>(more));
			else
				blog(LOG_WARNING, "%s", line);
		}
		while (backlog() > target) {
			if (std::unique_ptr<QueuedPacket> dropped = tryPop())
				onDrop(*dropped);
		}
		return true;
	}

private:
	std::unique_ptr<QueuedPacket> takeFront(); // with mutex held

	std::deque<std::unique_ptr<QueuedPacket>> packets; // oldest at the front
	int32_t withPayload = 0;                           // packets whose data is not empty
	uint64_t payloadBytes = 0;                         // their bytes
	std::mutex mutex;                                  // guards packets, withPayload and payloadBytes
	std::condition_variable condition;                 // signalled on every push and on close
	std::atomic<bool> closed{false};
};
