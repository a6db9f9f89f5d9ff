// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The process's resident set size, sampled once a second: at the start, after
// the first minute, the largest, and the last. The first minute is the
// working set's ramp; later samples must stay within a bound of its largest.
// Beside it, what glibc's allocator has handed out and not taken back (the
// heap in use), which tells memory in use from memory the allocator keeps.
// Any thread.

#include "options.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace soak {

class RssSampler {
public:
	explicit RssSampler(Clock::time_point start);

	static double currentMb();
	static double heapInUseMb(); // 0 where the allocator is not glibc's (sanitizer builds)
	double sample();             // takes a sample now; its MB
	// A message when a sample after the first minute exceeded the first minute's largest by more than boundMb.
	std::optional<std::string> exceeded(double boundMb);
	std::string summary(double boundMb) const;

private:
	const Clock::time_point start;
	mutable std::mutex mutex;
	std::optional<double> first, afterMinute, last;
	double firstMinuteMax = 0, laterMax = 0, max = 0;
	std::optional<double> heapFirst, heapAfterMinute, heapLast;
	double heapMax = 0;
	bool reported = false;
};

} // namespace soak
