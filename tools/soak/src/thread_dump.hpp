// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The process's threads for a failure report: every thread's name and kernel
// state, and the call stacks of the threads asked for. A stack is taken by the
// thread itself, in a signal handler (glibc's backtrace), and symbolised here:
// exported names through dladdr, the rest of the program's and the module's
// frames through addr2line (file and line when built with debug information).

#include <string>
#include <vector>

#include <sys/types.h>

namespace soak {

class ThreadDump {
public:
	// Installs the signal handler; once, before the threads of interest start.
	static void install();
	static pid_t threadOf(const std::string &name); // the first thread with this name, or 0
	static std::string describe(const std::vector<pid_t> &stacksOf);
};

} // namespace soak
