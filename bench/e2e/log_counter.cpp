// SPDX-License-Identifier: GPL-2.0-or-later
#include "log_counter.hpp"

#include <algorithm>
#include <cstdarg>

#include <util/base.h>
#include <util/platform.h>

namespace e2e {

namespace {

// Formats each libobs message, cut to 4095 characters, and hands it to the LogCounter passed as
// param, which keeps the arrival times of watched lines. The constructor installs this handler and
// the destructor removes it, while count() searches the kept times. add() and count() share one
// mutex, since messages can come from several threads.
void handler(int level, const char *format, va_list args, void *param)
{
	char text[4096];
	vsnprintf(text, sizeof(text), format, args);
	static_cast<LogCounter *>(param)->add(level, text);
}

} // namespace

LogCounter::LogCounter(std::vector<std::string> prefixes, const std::string &logPath) : prefixes(std::move(prefixes))
{
	if (!logPath.empty()) {
		file = fopen(logPath.c_str(), "w");
		if (!file)
			fprintf(stderr, "cannot write the log to %s\n", logPath.c_str());
	}
	base_set_log_handler(handler, this);
}

LogCounter::~LogCounter()
{
	// The handler goes first, so no new message is sent to a closed file.
	base_set_log_handler(nullptr, nullptr);
	if (file)
		fclose(file);
}

void LogCounter::add(int level, const char *text)
{
	const uint64_t now = os_gettime_ns();
	std::lock_guard lock(mutex);
	// No early exit: a line that starts with two watched prefixes is kept under both.
	for (size_t i = 0; i < prefixes.size(); i++)
		if (std::string_view(text).starts_with(prefixes[i]))
			lines.push_back({i, now});
	if (file)
		fprintf(file, "%.3f %d %s\n", static_cast<double>(now) / 1e9, level, text);
	if (level <= LOG_ERROR)
		fprintf(stderr, "libobs error: %s\n", text);
}

size_t LogCounter::count(const std::string &prefix, uint64_t fromNs, uint64_t toNs) const
{
	std::lock_guard lock(mutex);
	auto it = std::find(prefixes.begin(), prefixes.end(), prefix);
	if (it == prefixes.end())
		return 0;
	const auto index = static_cast<size_t>(it - prefixes.begin());
	return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const Line &line) {
		return line.prefix == index && line.ns >= fromNs && line.ns <= toNs;
	}));
}

} // namespace e2e
