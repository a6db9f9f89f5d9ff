// SPDX-License-Identifier: GPL-2.0-or-later
#include "obshost/thread_times.hpp"

#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace obshost {

namespace {

std::optional<std::chrono::nanoseconds> runQueueDelay()
{
	// "time on a CPU, time waiting on a run queue, time slices", in
	// nanoseconds; read with plain calls, as it is read around callbacks.
	const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return std::nullopt;
	char text[128];
	const ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return std::nullopt;
	text[n] = 0;
	unsigned long long onCpu = 0, waiting = 0;
	if (sscanf(text, "%llu %llu", &onCpu, &waiting) != 2)
		return std::nullopt;
	return std::chrono::nanoseconds(static_cast<long long>(waiting));
}

} // namespace

ThreadTimes ThreadTimes::now()
{
	ThreadTimes times;
	times.runQueue = runQueueDelay();
	rusage usage{};
	if (getrusage(RUSAGE_THREAD, &usage) == 0)
		times.voluntarySwitches = usage.ru_nvcsw;
	return times;
}

} // namespace obshost
