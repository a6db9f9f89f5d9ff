// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the soak is doing: the steps in progress on each of its threads (a
// stack per thread, innermost last) and the recent events, for the failure
// reports. Any thread.

#include "options.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class ActivityLog {
public:
	explicit ActivityLog(Clock::time_point start, size_t keep = 40);

	// A step in progress for as long as it lives; on the thread's stack of steps.
	class Step {
	public:
		Step(ActivityLog &log, std::string actor, std::string what);
		~Step();
		Step(const Step &) = delete;
		Step &operator=(const Step &) = delete;

	private:
		ActivityLog &log;
		uint64_t id;
	};

	void note(const std::string &actor, const std::string &what);
	// The steps in progress with their ages, then the recent events, oldest first.
	std::string describe(Clock::time_point now) const;
	double seconds(Clock::time_point t) const; // since the start of the run
	Clock::time_point start() const { return begin; }

private:
	struct Entry {
		uint64_t id;
		std::string actor;
		std::string what;
		Clock::time_point at;
	};

	uint64_t open(std::string actor, std::string what);
	void close(uint64_t id);

	const Clock::time_point begin;
	const size_t keep;
	mutable std::mutex mutex;
	uint64_t nextId = 1;
	std::vector<Entry> running; // in the order they began
	std::deque<Entry> recent;
};

} // namespace soak
