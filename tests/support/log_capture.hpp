// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
	int level;
	std::string text;
	std::chrono::steady_clock::time_point time{}; // when it was written
};

// Records every line written through libobs's blog while it exists (and still
// forwards it to stderr so a failing test shows its log). One at a time.
class LogCapture {
public:
	LogCapture();
	~LogCapture();
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::vector<LogLine> lines() const;
	// Lines whose text equals text exactly (and whose level matches, when level >= 0).
	size_t count(const std::string &text, int level = -1) const;
	// Lines whose text starts with prefix.
	size_t countPrefix(const std::string &prefix, int level = -1) const;
	bool waitFor(const std::string &text, size_t times, std::chrono::milliseconds timeout) const;
	void clear();

	void add(int level, std::string text);

private:
	mutable std::mutex mutex;
	std::vector<LogLine> recorded;
};

} // namespace testsupport
