// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The soak's clock: every 100 ms it checks that the host still renders (a
// program frame within the render gap) and that no module callback runs too
// long, reporting either with the stacks of the threads involved; once a
// second it samples the RSS; now and then it prints a status line. Its
// thread is started by start and joined by stop or the destructor.

#include "failure_log.hpp"
#include "options.hpp"
#include "program_monitor.hpp"
#include "rss_sampler.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace soak {

class Watchdog {
public:
	Watchdog(const ProgramMonitor &monitor, FailureLog &failures, RssSampler &rss, ActivityLog &activity,
		 const Options &options, std::function<std::string()> status);
	~Watchdog();
	Watchdog(const Watchdog &) = delete;
	Watchdog &operator=(const Watchdog &) = delete;

	void start();
	void stop();
	std::string summary() const;

private:
	void run();
	void checkRendering(Clock::time_point now);
	void checkCallbacks();

	const ProgramMonitor &monitor;
	FailureLog &failures;
	RssSampler &rss;
	ActivityLog &activity;
	const Options &options;
	std::function<std::string()> status;

	mutable std::mutex mutex;
	std::condition_variable wake;
	bool stopping = false;
	std::thread thread;
	// Render stalls: one in progress (since when), how many, the longest gap.
	bool stalled = false;
	Clock::time_point stallFrom{};
	uint64_t stalls = 0;
	double longestGap = 0;
};

} // namespace soak
