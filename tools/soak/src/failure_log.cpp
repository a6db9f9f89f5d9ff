// SPDX-License-Identifier: GPL-2.0-or-later
#include "failure_log.hpp"

namespace soak {

namespace {

// Failures of one kind printed in full; later ones are counted.
constexpr size_t kPrintedPerKind = 3;

} // namespace

// The activity log is held by reference and must outlive this object.
FailureLog::FailureLog(FILE *out, const ActivityLog &activity, bool keepGoing)
	: out(out), activity(activity), keepGoing(keepGoing)
{
}

void FailureLog::setDiagnostics(Diagnostics d)
{
	diagnostics = std::move(d);
}

void FailureLog::report(const std::string &kind, const std::string &message, const std::vector<pid_t> &threads)
{
	const auto now = Clock::now();
	bool detailed = false;
	{
		std::lock_guard lock(mutex);
		Kind &k = kinds[kind];
		if (k.count++ == 0) {
			k.first = message;
			k.firstAt = activity.seconds(now);
		}
		// The count already includes this failure, so the first three of a kind are detailed and
		// the fourth gets its headline only.
		detailed = k.count <= kPrintedPerKind;
	}
	// The details are gathered outside the lock: they stop other threads for their stacks.
	std::string text;
	char head[64];
	snprintf(head, sizeof(head), "FAIL %8.2f s [%s] ", activity.seconds(now), kind.c_str());
	text = head + message + "\n";
	if (detailed) {
		text += activity.describe(now);
		if (diagnostics)
			text += diagnostics(threads);
	}
	// print() locks the mutex again, which works only because the block above has released it.
	print(text);
	// The flag is set after printing, so whoever sees stopRequested() because of this failure
	// finds its report already written.
	if (!keepGoing)
		stop = true;
}

void FailureLog::print(const std::string &text)
{
	std::lock_guard lock(mutex);
	fputs(text.c_str(), out);
	// Flushing each time keeps the text from being lost in the buffer if the process crashes next.
	fflush(out);
}

size_t FailureLog::count() const
{
	std::lock_guard lock(mutex);
	size_t n = 0;
	for (const auto &[name, k] : kinds)
		n += k.count;
	return n;
}

std::string FailureLog::summary() const
{
	std::lock_guard lock(mutex);
	if (kinds.empty())
		return "  failures: none\n";
	std::string s = "  failures:\n";
	char line[96];
	for (const auto &[name, k] : kinds) {
		snprintf(line, sizeof(line), "    %-16s %4zu, first at %.1f s: ", name.c_str(), k.count, k.firstAt);
		s += line + k.first + "\n";
	}
	return s;
}

} // namespace soak
