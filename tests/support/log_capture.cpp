// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/log_capture.hpp"
#include "support/wait.hpp"

#include <cstdarg>
#include <cstdio>

#include <util/base.h>

namespace testsupport {

namespace {

// Keeps log lines in memory so that tests can count them or wait for them. The handler formats
// each line that libobs logs, passes it to the capture registered as its parameter and echoes it
// to stderr. Storing and reading share one mutex, since lines may arrive from other threads.
void handler(int level, const char *format, va_list args, void *param)
{
	va_list copy;
	va_copy(copy, args);
	char buffer[4096];
	// Text beyond 4095 characters is cut off, so a longer line never equals its full text in
	// count().
	vsnprintf(buffer, sizeof(buffer), format, copy);
	va_end(copy);
	static_cast<LogCapture *>(param)->add(level, buffer);
	fprintf(stderr, "[log %d] %s\n", level, buffer);
}

} // namespace

LogCapture::LogCapture()
{
	base_set_log_handler(handler, this);
}

LogCapture::~LogCapture()
{
	// Puts back libobs's default handler, not one that was set before the capture.
	base_set_log_handler(nullptr, nullptr);
}

void LogCapture::add(int level, std::string text)
{
	std::lock_guard lock(mutex);
	recorded.push_back({level, std::move(text), std::chrono::steady_clock::now()});
}

std::vector<LogLine> LogCapture::lines() const
{
	std::lock_guard lock(mutex);
	return recorded;
}

size_t LogCapture::count(const std::string &text, int level) const
{
	std::lock_guard lock(mutex);
	size_t n = 0;
	for (const auto &line : recorded)
		if (line.text == text && (level < 0 || line.level == level))
			n++;
	return n;
}

size_t LogCapture::countPrefix(const std::string &prefix, int level) const
{
	std::lock_guard lock(mutex);
	size_t n = 0;
	for (const auto &line : recorded)
		if (line.text.rfind(prefix, 0) == 0 && (level < 0 || line.level == level))
			n++;
	return n;
}

bool LogCapture::waitFor(const std::string &text, size_t times, std::chrono::milliseconds timeout) const
{
	// Takes no lock here: count() locks the mutex, which is not recursive.
	return waitUntil([&] { return count(text) >= times; }, timeout);
}

void LogCapture::clear()
{
	std::lock_guard lock(mutex);
	recorded.clear();
}

} // namespace testsupport
