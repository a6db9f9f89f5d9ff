// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The process's resident set size, sampled once a second: at the start, after
// the first minute, the largest, and the last. The first minute is the
// working set's ramp; later, the level held for kHeldSamples seconds must stay
// within a bound of the first minute's largest such level. A single sample is
// not checked: an oversized packet reaching a few streams at once raises the
// RSS by a hundred megabytes for about a second, which is not growth.
// Beside it, what glibc's allocator has handed out and not taken back (the
// heap in use), which tells memory in use from memory the allocator keeps,
// and the RSS after minute 1 and every tenth minute. When the simulator runs
// in a process of its own, that process's RSS is sampled alongside and
// reported apart (it is not the one checked). Any thread.

#include "options.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace soak {

class RssSampler {
public:
	static constexpr size_t kHeldSamples = 5;

	explicit RssSampler(Clock::time_point start);

	static double currentMb();
	static double processMb(pid_t pid); // another process's RSS; 0 when it has gone
	static double heapInUseMb();        // 0 where the allocator is not glibc's (sanitizer builds)
	double sample();                    // takes a sample now; its MB
	// A message when the level held after the first minute exceeded the first minute's largest by more than boundMb.
	std::optional<std::string> exceeded(double boundMb);
	std::string summary(double boundMb) const;

	// The simulator's process, sampled from now on; its heap in use, for the summary.
	void setChild(pid_t pid);
	void setChildHeapMb(double mb);

private:
	// One quantity's samples: the first, the first after minute 1, the last,
	// the largest, and those at the minute marks.
	struct Series {
		std::optional<double> first, afterMinute, last;
		double max = 0;
		std::vector<std::pair<int, double>> byMinute; // (minute, MB): 1, 10, 20, ...

		void add(double mb, bool inFirstMinute, int mark);
	};

	const Clock::time_point start;
	mutable std::mutex mutex;
	Series rss, heap, childRss;
	// The last kHeldSamples samples; their smallest is the level held.
	std::deque<double> recent;
	double firstMinuteMax = 0, laterMax = 0; // of the level held; 0 while none was
	bool reported = false;
	pid_t child = 0;
	std::optional<double> childHeap;
};

} // namespace soak
