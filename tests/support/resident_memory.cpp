// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/resident_memory.hpp"

#include <cstdio>

#include <unistd.h>

namespace testsupport {

// Turns the second figure of statm, a number of pages, into MiB: 25600 pages of 4096 bytes give
// 100.
double residentMb()
{
	long pages = 0, resident = 0;
	FILE *statm = std::fopen("/proc/self/statm", "r");
	if (!statm)
		return 0;
	if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
		resident = 0;
	std::fclose(statm);
	return double(resident) * double(sysconf(_SC_PAGESIZE)) / double(1 << 20);
}

} // namespace testsupport
