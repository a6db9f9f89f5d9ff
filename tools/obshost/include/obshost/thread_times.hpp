// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the scheduler did with the calling thread so far: how long it was
// ready to run and waited for a CPU, and how often it blocked. Two readings
// around a call tell a call that waits for something (it blocks: off its CPU
// of its own doing) from one that is only preempted on a busy machine (it
// waits on the run queue).

#include <chrono>
#include <optional>

namespace obshost {

struct ThreadTimes {
	// Time spent runnable on a run queue (Linux: /proc/thread-self/schedstat);
	// empty where the kernel does not keep it.
	std::optional<std::chrono::nanoseconds> runQueue;
	// Voluntary context switches (getrusage RUSAGE_THREAD).
	long voluntarySwitches = 0;

	// The calling thread's, now.
	static ThreadTimes now();
};

} // namespace obshost
