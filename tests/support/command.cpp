// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/command.hpp"

#include <cstdio>

#include <sys/wait.h>

namespace testsupport {

// Reads the command's output through a pipe until it ends, then collects the exit status; if the
// pipe cannot be opened, the text is empty and the status -1.
std::string runCommand(const std::string &command, int *exitStatus)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	char buf[512];
	size_t n;
	while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	const int s = p ? pclose(p) : -1;
	if (exitStatus)
		*exitStatus = s != -1 && WIFEXITED(s) ? WEXITSTATUS(s) : -1;
	return out;
}

} // namespace testsupport
