// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "logging/log_limiter.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace status {

// Writes one source's status lines to the log without flooding it: at most
// one line per spacing (the module's LogLimiter). Each change is posted once; what is posted while the
// last line is younger than the spacing waits, and everything that waited is
// written as one line ("a; b; c") when the spacing has passed, so nothing is
// told more than one spacing late. Of many waiting changes only the newest
// are kept. While a failing state lasts, nothing of it repeats but a
// reminder, at most once per reminder period.
//
// Used from one thread at a time (the source's status rounds); the clock is
// given so that a test can run an hour in a moment.
class StatusLog {
public:
	using Clock = std::chrono::steady_clock;
	using Writer = std::function<void(const std::string &text)>;
	using Now = std::function<Clock::time_point()>;

	struct Limits {
		std::chrono::milliseconds spacing{1000};
		std::chrono::milliseconds reminderPeriod{60000};
		size_t waiting = 8; // changes that may wait for the next line
	};

	StatusLog(Writer write, Now now, Limits limits);
	explicit StatusLog(Writer write, Now now = Clock::now);

	// A change: written now when the last line is at least one spacing old,
	// otherwise added to the next line.
	void post(std::string text);
	// The failing state in force, by its text; empty when none is. The same
	// text again keeps the state (and its reminder clock) going; another
	// text starts a new one. A reminder, "still " + text + " (for N min)", is
	// posted one reminder period after the state began and every period after.
	void setFailing(const std::string &text);
	// Writes what is due; call it often.
	void poll();

	size_t waiting() const { return pending.size(); }
	size_t dropped() const { return droppedTotal; }

private:
	void enqueue(std::string text);
	void writePending();

	Writer write;
	Now now;
	Limits limits;

	std::vector<std::string> pending;
	LogLimiter spacing; // asked only when something waits
	size_t droppedSinceWrite = 0;
	size_t droppedTotal = 0;

	std::string failing;
	Clock::time_point failingSince;
	Clock::time_point nextReminder;
};

} // namespace status
