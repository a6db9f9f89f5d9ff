// SPDX-License-Identifier: GPL-2.0-or-later
#include "thread_cpu.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace e2e {

// Takes snapshots of the CPU time used by this process's threads and compares them. A measurement
// needs three: a baseline that marks which threads to ignore, one at the start of the interval,
// and the one at its end, on which newThreadsSince() is called.
ThreadCpu ThreadCpu::now()
{
	ThreadCpu snapshot;
	const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
		std::ifstream in(entry.path() / "stat");
		std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		// "tid (name) state ppid ...": utime and stime are fields 14 and 15; the name may hold spaces.
		const size_t open = stat.find('('), close = stat.rfind(')');
		// A thread that ended after it was listed leaves nothing to read, and is skipped.
		if (open == std::string::npos || close == std::string::npos)
			continue;
		// Skips the bracket and space, so the first word read is field 3.
		std::istringstream fields(stat.substr(close + 2));
		std::string field;
		unsigned long long utime = 0, stime = 0;
		for (int i = 3; i <= 15 && fields >> field; i++) {
			if (i == 14)
				utime = std::stoull(field);
			else if (i == 15)
				stime = std::stoull(field);
		}
		const auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
		snapshot.threads[tid] = {stat.substr(open + 1, close - open - 1),
					 static_cast<double>(utime + stime) / tick};
	}
	return snapshot;
}

double ThreadCpu::newThreadsSince(const ThreadCpu &before, const ThreadCpu &baseline,
				  const std::string &excludedName) const
{
	double seconds = 0;
	for (const auto &[tid, thread] : threads) {
		if (baseline.threads.count(tid) || thread.name.starts_with(excludedName))
			continue;
		auto earlier = before.threads.find(tid);
		// A thread at 0.5 s before and 2 s now adds 1.5; one missing from `before` adds all 2.
		seconds += thread.seconds - (earlier == before.threads.end() ? 0 : earlier->second.seconds);
	}
	return seconds;
}

} // namespace e2e
