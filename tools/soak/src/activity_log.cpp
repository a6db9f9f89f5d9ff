// SPDX-License-Identifier: GPL-2.0-or-later
#include "activity_log.hpp"

#include <cstdio>

namespace soak {

namespace {

// A step that takes longer than this is noted when it ends.
constexpr auto kNoteLongerThan = std::chrono::milliseconds(500);

} // namespace

ActivityLog::ActivityLog(Clock::time_point start, size_t keep) : begin(start), keep(keep) {}

// Opens the entry at once and keeps only its id. The destructor closes it by that id, so the log
// must outlive its steps.
ActivityLog::Step::Step(ActivityLog &log, std::string actor, std::string what)
	: log(log), id(log.open(std::move(actor), std::move(what)))
{
}

ActivityLog::Step::~Step()
{
	log.close(id);
}

double ActivityLog::seconds(Clock::time_point t) const
{
	return std::chrono::duration<double>(t - begin).count();
}

uint64_t ActivityLog::open(std::string actor, std::string what)
{
	std::lock_guard lock(mutex);
	// The time is taken under the lock, so entries stand in recent in the order of their times.
	// Ids start at 1, which leaves 0 for entries that are never closed.
	Entry e{nextId++, std::move(actor), std::move(what), Clock::now()};
	recent.push_back(e);
	while (recent.size() > keep)
		recent.pop_front();
	// The step is held twice: recent drops its oldest entries beyond keep, while running holds a
	// long step until it closes.
	running.push_back(std::move(e));
	return running.back().id;
}

void ActivityLog::close(uint64_t id)
{
	std::lock_guard lock(mutex);
	// Searched by id, because steps of several threads are mixed here and the one that ends need
	// not be the last.
	for (auto it = running.begin(); it != running.end(); ++it) {
		if (it->id != id)
			continue;
		const auto now = Clock::now();
		// A step of 0.4 s leaves only its opening entry; one of 1.25 s adds "done: ... (took 1.25
		// s)".
		if (now - it->at > kNoteLongerThan) {
			char took[64];
			snprintf(took, sizeof(took), " (took %.2f s)",
				 std::chrono::duration<double>(now - it->at).count());
			recent.push_back({0, it->actor, "done: " + it->what + took, now});
			while (recent.size() > keep)
				recent.pop_front();
		}
		running.erase(it);
		return;
	}
}

void ActivityLog::note(const std::string &actor, const std::string &what)
{
	std::lock_guard lock(mutex);
	recent.push_back({0, actor, what, Clock::now()});
	while (recent.size() > keep)
		recent.pop_front();
}

std::string ActivityLog::describe(Clock::time_point now) const
{
	std::lock_guard lock(mutex);
	std::string out = "  in progress (outermost first):\n";
	if (running.empty())
		out += "    nothing\n";
	char line[96];
	for (const Entry &e : running) {
		snprintf(line, sizeof(line), "    %-7s since %7.2f s (%5.2f s ago): ", e.actor.c_str(), seconds(e.at),
			 std::chrono::duration<double>(now - e.at).count());
		// Only the prefix goes through the fixed buffer; the step's text is appended whole.
		out += line + e.what + "\n";
	}
	out += "  recent events:\n";
	for (const Entry &e : recent) {
		snprintf(line, sizeof(line), "    %7.2f s %-7s ", seconds(e.at), e.actor.c_str());
		out += line + e.what + "\n";
	}
	return out;
}

} // namespace soak
