// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <map>
#include <string>
#include <sys/types.h>

namespace e2e {

// CPU time of each thread of this process, from /proc/self/task.
struct ThreadCpu {
	struct Thread {
		std::string name;
		double seconds = 0; // user + system
	};
	std::map<pid_t, Thread> threads;

	static ThreadCpu now();
	// CPU seconds spent between `before` and this snapshot by the threads
	// that did not exist at `baseline` and whose name does not start with
	// `excludedName`.
	double newThreadsSince(const ThreadCpu &before, const ThreadCpu &baseline,
			       const std::string &excludedName) const;
};

} // namespace e2e
