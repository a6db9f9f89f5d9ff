// SPDX-License-Identifier: GPL-2.0-or-later
#include "thread_dump.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace soak {

namespace {

constexpr int kMaxFrames = 40;

// Filled by the handler on the thread being asked; one request at a time.
void *capturedFrames[kMaxFrames];
std::atomic<int> capturedCount{-1};
std::atomic<pid_t> requested{0}; // the thread whose handler may fill them
std::mutex requestMutex;

int stackSignal()
{
	return SIGRTMIN + 5;
}

void onStackSignal(int)
{
	const int saved = errno;
	// A late answer to an earlier request that timed out is ignored.
	if (static_cast<pid_t>(syscall(SYS_gettid)) != requested.load()) {
		errno = saved;
		return;
	}
	const int n = backtrace(capturedFrames, kMaxFrames);
	capturedCount.store(n, std::memory_order_release);
	errno = saved;
}

std::string readLine(const std::string &path)
{
	std::ifstream in(path);
	std::string line;
	std::getline(in, line);
	return line;
}

std::vector<pid_t> threadIds()
{
	std::vector<pid_t> ids;
	std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/task"), closedir);
	if (!dir)
		return ids;
	while (dirent *e = readdir(dir.get())) {
		if (e->d_name[0] != '.')
			ids.push_back(static_cast<pid_t>(atoi(e->d_name)));
	}
	std::sort(ids.begin(), ids.end());
	return ids;
}

std::string threadName(pid_t tid)
{
	return readLine("/proc/self/task/" + std::to_string(tid) + "/comm");
}

// State letter and what the kernel waits in.
std::string threadState(pid_t tid)
{
	const std::string stat = readLine("/proc/self/task/" + std::to_string(tid) + "/stat");
	const size_t paren = stat.rfind(')');
	std::string state = paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
	const std::string wchan = readLine("/proc/self/task/" + std::to_string(tid) + "/wchan");
	if (!wchan.empty() && wchan != "0")
		state += " " + wchan;
	return state;
}

std::string demangle(const char *name)
{
	int status = 0;
	std::unique_ptr<char, void (*)(void *)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), free);
	return status == 0 && out ? out.get() : name;
}

// addr2line's answer for one address in a file, or empty.
std::string addr2line(const std::string &file, uintptr_t offset)
{
	char cmd[1024];
	snprintf(cmd, sizeof(cmd), "addr2line -Cfpi -e '%s' 0x%lx 2>/dev/null", file.c_str(),
		 static_cast<unsigned long>(offset));
	std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd, "r"), pclose);
	if (!pipe)
		return {};
	std::string out;
	char buf[512];
	while (fgets(buf, sizeof(buf), pipe.get()))
		out += buf;
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	for (auto &c : out)
		if (c == '\n')
			c = ';';
	if (out.rfind("??", 0) == 0)
		return {};
	return out;
}

std::string symbolise(void *address, bool first)
{
	// A return address points after the call; the call is one byte earlier.
	const auto pc = reinterpret_cast<uintptr_t>(address) - (first ? 0 : 1);
	Dl_info info{};
	char line[64];
	if (!dladdr(reinterpret_cast<void *>(pc), &info) || !info.dli_fname) {
		snprintf(line, sizeof(line), "0x%lx", static_cast<unsigned long>(pc));
		return line;
	}
	const std::string file = info.dli_fname;
	const std::string base = file.substr(file.rfind('/') + 1);
	const uintptr_t offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
	snprintf(line, sizeof(line), "%s+0x%lx", base.c_str(), static_cast<unsigned long>(offset));
	std::string out = line;
	// Our own code (the program and the module) gets file and line; the rest its exported name.
	const bool ours = file.find("build/") != std::string::npos;
	if (ours || !info.dli_sname) {
		const std::string where = addr2line(file, offset);
		if (!where.empty())
			return out + " " + where;
	}
	if (info.dli_sname)
		out += " " + demangle(info.dli_sname);
	return out;
}

} // namespace

void ThreadDump::install()
{
	// The first backtrace loads the unwinder; not in a signal handler.
	void *warm[2];
	backtrace(warm, 2);
	struct sigaction action {};
	action.sa_handler = onStackSignal;
	sigemptyset(&action.sa_mask);
	action.sa_flags = SA_RESTART;
	sigaction(stackSignal(), &action, nullptr);
}

pid_t ThreadDump::threadOf(const std::string &name)
{
	for (pid_t tid : threadIds())
		if (threadName(tid) == name)
			return tid;
	return 0;
}

std::string ThreadDump::describe(const std::vector<pid_t> &stacksOf)
{
	std::string out = "  threads (id, name, state):\n";
	std::map<std::string, int> counts;
	const auto ids = threadIds();
	for (pid_t tid : ids) {
		const bool wanted = std::find(stacksOf.begin(), stacksOf.end(), tid) != stacksOf.end();
		const std::string name = threadName(tid);
		const std::string state = threadState(tid);
		if (!wanted && state.rfind("S ", 0) == 0 && ids.size() > 24) {
			counts[name]++; // sleeping threads of no interest, counted by name
			continue;
		}
		char line[160];
		snprintf(line, sizeof(line), "    %6d %-16s %s\n", tid, name.c_str(), state.c_str());
		out += line;
	}
	if (!counts.empty()) {
		out += "    sleeping:";
		for (const auto &[name, n] : counts)
			out += " " + name + " x" + std::to_string(n) + ",";
		out.back() = '\n';
	}

	std::lock_guard lock(requestMutex);
	for (pid_t tid : stacksOf) {
		if (tid <= 0)
			continue;
		out += "  stack of thread " + std::to_string(tid) + " (" + threadName(tid) + "):\n";
		capturedCount.store(-1);
		requested.store(tid);
		if (syscall(SYS_tgkill, getpid(), tid, stackSignal()) != 0) {
			out += "    (gone)\n";
			continue;
		}
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
		int n = -1;
		while ((n = capturedCount.load(std::memory_order_acquire)) < 0 &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		if (n < 0) {
			out += "    (no answer)\n";
			continue;
		}
		requested.store(0);
		// The handler's frames (and a sanitizer's, around it) end with the
		// signal trampoline; the next frame is where the thread was
		// interrupted, the later ones return addresses.
		int first = 2;
		for (int i = 0; i < n && i < 6; ++i) {
			Dl_info info{};
			if (dladdr(capturedFrames[i], &info) && info.dli_sname &&
			    strcmp(info.dli_sname, "__restore_rt") == 0)
				first = i + 1;
		}
		for (int i = first; i < n; ++i)
			out += "    #" + std::to_string(i - first) + " " + symbolise(capturedFrames[i], i == first) +
			       "\n";
	}
	requested.store(0);
	return out;
}

} // namespace soak
