// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The soak's verdict: every failure by kind, printed as it happens (the first
// few of each kind with what the soak was doing and the stacks of the threads
// involved), and the flag that ends the run after the first one unless
// --keep-going. Also the one writer of the soak's own output. Any thread.

#include "activity_log.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace soak {

class FailureLog {
public:
	// Builds the details printed with a failure: given the threads whose stacks to show.
	using Diagnostics = std::function<std::string(const std::vector<pid_t> &threads)>;

	FailureLog(FILE *out, const ActivityLog &activity, bool keepGoing);

	void setDiagnostics(Diagnostics diagnostics); // before any other thread reports
	void report(const std::string &kind, const std::string &message, const std::vector<pid_t> &threads = {});
	void print(const std::string &text);

	bool stopRequested() const { return stop.load(); }
	void requestStop() { stop = true; }
	size_t count() const;
	std::string summary() const; // one line per kind, with its first message

private:
	struct Kind {
		size_t count = 0;
		std::string first;
		double firstAt = 0;
	};

	FILE *out;
	const ActivityLog &activity;
	const bool keepGoing;
	Diagnostics diagnostics;
	std::atomic<bool> stop{false};
	mutable std::mutex mutex; // over the output and the counts
	std::map<std::string, Kind> kinds;
};

} // namespace soak
