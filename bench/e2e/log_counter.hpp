// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace e2e {

// libobs's log handler while it exists: keeps the time of every line that
// starts with one of the watched prefixes, writes every line to a file when
// given one, and errors to standard error.
class LogCounter {
public:
	LogCounter(std::vector<std::string> prefixes, const std::string &logPath);
	~LogCounter();
	LogCounter(const LogCounter &) = delete;
	LogCounter &operator=(const LogCounter &) = delete;

	// Times (os_gettime_ns) of the lines starting with prefix, in [fromNs, toNs].
	size_t count(const std::string &prefix, uint64_t fromNs, uint64_t toNs) const;

	void add(int level, const char *text);

private:
	struct Line {
		size_t prefix;
		uint64_t ns;
	};
	const std::vector<std::string> prefixes;
	mutable std::mutex mutex;
	std::vector<Line> lines;
	FILE *file = nullptr; // owned, closed by the destructor
};

} // namespace e2e
