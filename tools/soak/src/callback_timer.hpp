// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Times the module's source callbacks on whatever thread libobs runs them.
// The soak defines obs_register_source_s itself (exported from the program,
// so the module's call lands here), wraps the callbacks of "lumavey-source"
// and passes the record on to libobs's own function. One per process.

#include "options.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

struct obs_source_info;

namespace soak {

class CallbackTimer {
public:
	struct Running {
		uint64_t id;
		std::string callback; // "create", "update", ...
		std::string source;   // the source's name
		pid_t thread;
		Clock::time_point since;
		bool reported = false; // handed out by overdue
	};
	struct Finished {
		Running call;
		double seconds;
	};
	struct Stats {
		uint64_t calls = 0;
		double totalSeconds = 0;
		double maxSeconds = 0;
		uint64_t slow = 0; // longer than the slow bound
	};
	static CallbackTimer &instance();

	void setSlowBound(Ms bound);
	bool wrapped() const; // the module registered its source through us
	std::vector<Running> running() const;
	// The calls running longer than the bound that were not handed out yet.
	std::vector<Running> overdue();
	// The calls that ended after running longer than the bound, not handed out by overdue while running.
	std::vector<Finished> takeSlowFinished();
	std::map<std::string, Stats> stats() const;
	std::string summary() const;

	// For the wrappers.
	obs_source_info wrap(const obs_source_info &info);
	uint64_t begin(const char *callback, std::string source);
	void end(uint64_t call);
	void named(void *data, std::string source); // remembers the instance's name
	void forget(void *data);
	std::string nameOf(void *data) const;

private:
	CallbackTimer() = default;

	mutable std::mutex mutex;
	bool didWrap = false;
	Ms slowBound{2000};
	std::vector<Finished> slowFinished;
	uint64_t nextCall = 1;
	std::map<uint64_t, Running> calls;
	std::map<std::string, Stats> totals;
	std::map<void *, std::string> names;
};

} // namespace soak
