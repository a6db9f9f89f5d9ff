// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// libobs's log while it lives: the recent lines kept for failure reports, and
// every line written to a file when one is given. Installs itself as libobs's
// log handler; the destructor puts libobs's default back. Any thread.

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace soak {

class ObsLog {
public:
	// Line times are seconds from start.
	ObsLog(const std::string &path, std::chrono::steady_clock::time_point start, size_t keep = 200);
	~ObsLog();
	ObsLog(const ObsLog &) = delete;
	ObsLog &operator=(const ObsLog &) = delete;

	std::string tail(size_t lines) const;
	uint64_t errors() const;
	uint64_t warnings() const;

private:
	static void handle(int level, const char *format, va_list args, void *param);

	const std::chrono::steady_clock::time_point start;
	const size_t keep;
	std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
	mutable std::mutex mutex;
	std::deque<std::string> recent;
	uint64_t errorCount = 0, warningCount = 0;
};

} // namespace soak
