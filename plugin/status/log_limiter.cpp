// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/log_limiter.hpp"

#include <utility>

namespace status {

// Collects status texts and writes them through the given writer as joined lines, no closer
// together than the spacing. Posting queues a text and polls at once; a text that has to wait goes
// out at a later poll. Setting the failing state writes nothing by itself, it only starts the
// clock by which polling queues reminders.
LogLimiter::LogLimiter(Writer write_, Now now_, Limits limits_)
	: write(std::move(write_)), now(std::move(now_)), limits(limits_)
{
}

LogLimiter::LogLimiter(Writer write_, Now now_) : LogLimiter(std::move(write_), std::move(now_), Limits{}) {}

void LogLimiter::post(std::string text)
{
	enqueue(std::move(text));
	poll();
}

void LogLimiter::enqueue(std::string text)
{
	// The oldest text makes room: with a limit of 8, a ninth pushes out the first.
	if (!pending.empty() && pending.size() >= limits.waiting) {
		pending.erase(pending.begin());
		droppedSinceWrite++;
		droppedTotal++;
	}
	pending.push_back(std::move(text));
}

void LogLimiter::setFailing(const std::string &text)
{
	if (text == failing)
		return;
	failing = text;
	failingSince = now();
	nextReminder = failingSince + limits.reminderPeriod;
}

void LogLimiter::poll()
{
	const Clock::time_point t = now();
	if (!failing.empty() && t >= nextReminder) {
		const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(t - failingSince).count();
		// The next one is a whole period after this one, however late this one came.
		nextReminder = t + limits.reminderPeriod;
		// Queued before the check below, so a reminder can go out in this same call.
		enqueue("still " + failing + " (for " + std::to_string(minutes) + " min)");
	}
	if (!pending.empty() && (!lastWrite || t - *lastWrite >= limits.spacing))
		writePending(t);
}

void LogLimiter::writePending(Clock::time_point t)
{
	std::string line;
	if (droppedSinceWrite > 0) {
		line = std::to_string(droppedSinceWrite) + " earlier changes not told; ";
		droppedSinceWrite = 0;
	}
	for (size_t i = 0; i < pending.size(); i++) {
		if (i > 0)
			line += "; ";
		line += pending[i];
	}
	pending.clear();
	lastWrite = t;
	write(line);
}

} // namespace status
