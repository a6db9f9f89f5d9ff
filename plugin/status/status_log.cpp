// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/status_log.hpp"

#include <utility>

namespace status {

StatusLog::StatusLog(Writer write_, Now now_, Limits limits_)
	: write(std::move(write_)),
	  now(std::move(now_)),
	  limits(limits_),
	  spacing(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(limits.spacing).count()))
{
}

StatusLog::StatusLog(Writer write_, Now now_) : StatusLog(std::move(write_), std::move(now_), Limits{}) {}

void StatusLog::post(std::string text)
{
	enqueue(std::move(text));
	poll();
}

void StatusLog::enqueue(std::string text)
{
	if (!pending.empty() && pending.size() >= limits.waiting) {
		pending.erase(pending.begin());
		droppedSinceWrite++;
		droppedTotal++;
	}
	pending.push_back(std::move(text));
}

void StatusLog::setFailing(const std::string &text)
{
	if (text == failing)
		return;
	failing = text;
	failingSince = now();
	nextReminder = failingSince + limits.reminderPeriod;
}

void StatusLog::poll()
{
	const Clock::time_point t = now();
	if (!failing.empty() && t >= nextReminder) {
		const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(t - failingSince).count();
		// The next one is a whole period after this one, however late this one came.
		nextReminder = t + limits.reminderPeriod;
		enqueue("still " + failing + " (for " + std::to_string(minutes) + " min)");
	}
	const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
	if (!pending.empty() && spacing.allow(uint64_t(ns)))
		writePending();
}

void StatusLog::writePending()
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
	write(line);
}

} // namespace status
