// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "logging/log_limiter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Counts the packets a decoder's input refuses (payloads that cannot be
// decoded at all) and tells them once a minute, with the last one's words
// and the count so far. Called by whichever thread delivers packets, many
// thousand times a second in a storm: between two lines a call costs two
// atomic operations and takes no lock.
class IgnoredPackets {
public:
	// format: a line with %d for the type, tag and size and %llu for the count.
	explicit IgnoredPackets(const char *format) : format(format) {}

	void note(int type, int tag, size_t size, uint64_t nowNs);
	uint64_t count() const { return total.load(std::memory_order_relaxed); }

private:
	const char *const format;
	std::atomic<uint64_t> total{0};
	std::atomic<uint64_t> quietUntilNs{0}; // no line is due before
	std::mutex mutex;                      // guards limiter
	LogLimiter limiter;
};
