// SPDX-License-Identifier: GPL-2.0-or-later
// The module's threads in the real libobs, fed by the device simulator: once
// a source has settled, it makes no thread at all, whatever the device and
// usbmuxd do (streaming, no device, port refused, usbmuxd down or silent, a
// lockdown service that fails or never answers); and every thread it starts
// carries a name of its own.
//
// Thread creations are seen by this program's own pthread_create (the
// program is linked with its symbols exported, so the module's calls reach
// it; it forwards to the next definition, the sanitizer's or glibc's). A
// creation counts as the module's when the module's code is on the calling
// stack: FFmpeg's decoding threads, made inside a call of the module, count
// too.

#include "module_test.hpp"
#include "plugin_setup.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<uint64_t> moduleCreations{0};
std::mutex tidsMutex;
std::set<pid_t> moduleTids; // threads the module made, from their first instruction

bool calledFromModule()
{
	void *frames[64];
	const int depth = backtrace(frames, 64);
	for (int i = 1; i < depth; i++) {
		Dl_info info{};
		if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
		    strstr(info.dli_fname, "obs-lumavey-source") != nullptr)
			return true;
	}
	return false;
}

struct Start {
	void *(*routine)(void *);
	void *arg;
};

void *recordedStart(void *raw)
{
	const Start start = *static_cast<Start *>(raw);
	delete static_cast<Start *>(raw);
	{
		std::lock_guard lock(tidsMutex);
		moduleTids.insert(gettid());
	}
	return start.routine(start.arg);
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
	using Real = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
	static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
	if (!calledFromModule())
		return real(thread, attr, routine, arg);
	moduleCreations++;
	auto *start = new Start{routine, arg};
	const int result = real(thread, attr, recordedStart, start);
	if (result != 0)
		delete start;
	return result;
}

namespace {

using namespace plugintest;
using namespace std::chrono_literals;

// After this, a source in any of the states below has made every thread it
// keeps: the first refresh, lookup, connect and decode are behind it, and a
// state it was put in has been met by several polls and connect attempts.
constexpr auto kSettle = 3s;
// The window that must see no creation: five polls, five connect attempts,
// twenty status rounds; far more under usbmuxd's own time-outs.
constexpr auto kWindow = 5s;

struct SteadyState {
	const char *name;
	bool attached; // the device is attached at all
	// Brings the state about (true) or ends it (false); may be empty.
	std::function<void(devicesim::Simulator &, bool)> set;
	bool streams; // a picture shows in it
};

void PrintTo(const SteadyState &s, std::ostream *os)
{
	*os << s.name;
}

const std::vector<SteadyState> &steadyStates()
{
	static const std::vector<SteadyState> states = {
		{"Streaming", true, {}, true},
		{"NoDevice", false, {}, false},
		{"PortRefused", true,
		 [](devicesim::Simulator &sim, bool on) { sim.setPortRefused(kUdidA, devicesim::kAppPort, on); },
		 false},
		{"UsbmuxdDown", true, [](devicesim::Simulator &sim, bool on) { sim.setUsbmuxdAvailable(!on); }, false},
		{"UsbmuxdNeverAnswers", true, [](devicesim::Simulator &sim, bool on) { sim.setUsbmuxdHung(on); },
		 false},
		{"LockdownNeverAnswers", true,
		 [](devicesim::Simulator &sim, bool on) {
			 sim.setNameReply(kUdidA, on ? devicesim::NameReply::NoReply : devicesim::NameReply::Name);
		 },
		 true},
		{"NameRequestFails", true,
		 [](devicesim::Simulator &sim, bool on) {
			 sim.setNameReply(kUdidA, on ? devicesim::NameReply::Error : devicesim::NameReply::Name);
		 },
		 true},
	};
	return states;
}

std::string threadName(pid_t tid)
{
	std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
	std::string name;
	std::getline(comm, name);
	return name;
}

bool alive(pid_t tid)
{
	struct stat info {};
	return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

// The module's threads that still run, by name.
std::multiset<std::string> liveModuleThreads()
{
	std::multiset<std::string> names;
	std::lock_guard lock(tidsMutex);
	for (pid_t tid : moduleTids)
		if (alive(tid))
			names.insert(threadName(tid));
	return names;
}

std::string describe(const std::multiset<std::string> &names)
{
	std::string out;
	for (const std::string &name : names)
		out += "\n  \"" + name + "\"";
	return out;
}

class ThreadCreations : public ModuleTest, public ::testing::WithParamInterface<SteadyState> {};

TEST_P(ThreadCreations, NoneOnceASourceHasSettled)
{
	const SteadyState &s = GetParam();
	if (s.attached)
		sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	const uint64_t before = moduleCreations.load();
	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	if (s.attached) {
		ASSERT_TRUE(waitForFreshPattern(5s)) << "no picture before the state";
	}
	EXPECT_GT(moduleCreations.load(), before) << "the source's threads were not seen made";
	if (s.set)
		s.set(sim, true);
	std::this_thread::sleep_for(kSettle);
	if (s.streams) {
		ASSERT_TRUE(waitForFreshPattern(2s)) << "the picture stopped";
	}

	const uint64_t settled = moduleCreations.load();
	const std::multiset<std::string> threadsSettled = liveModuleThreads();
	for (const std::string &name : threadsSettled) // the connect thread among them while refused
		EXPECT_EQ(name.rfind("lumavey-", 0), 0u) << "a thread of the module named \"" << name << "\"";
	std::this_thread::sleep_for(kWindow);
	EXPECT_EQ(moduleCreations.load() - settled, 0u)
		<< "threads made in " << std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()
		<< " s of a settled source; before:" << describe(threadsSettled)
		<< "\nnow:" << describe(liveModuleThreads());
	if (s.streams) {
		EXPECT_TRUE(waitForFreshPattern(2s)) << "the picture stopped";
	}
	if (s.set)
		s.set(sim, false);
	host->setProgram(nullptr);
	obs_source_release(source);
}

INSTANTIATE_TEST_SUITE_P(States, ThreadCreations, ::testing::ValuesIn(steadyStates()),
			 [](const auto &info) { return std::string(info.param.name); });

class ThreadNames : public ModuleTest {};

// While a source streams, each of its threads has a name of the module's
// own, within the kernel's 15 characters; the ones every streaming source
// has are there; and those of the connection end once it is not wanted.
TEST_F(ThreadNames, EveryThreadOfAStreamingSourceIsNamed)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_TRUE(waitForFreshPattern(5s));

	const std::multiset<std::string> names = liveModuleThreads();
	ASSERT_FALSE(names.empty()) << "the module's threads were not seen made";
	std::cerr << "the module's threads while one source streams:" << describe(names) << "\n";
	for (const std::string &name : names) {
		EXPECT_EQ(name.rfind("lumavey-", 0), 0u) << "a thread of the module named \"" << name << "\"";
		EXPECT_LE(name.size(), 15u) << name;
	}
	for (const char *expected :
	     {"lumavey-steps", "lumavey-poll", "lumavey-control", "lumavey-recv", "lumavey-video", "lumavey-audio"})
		EXPECT_GE(names.count(expected), 1u) << expected << " among:" << describe(names);
	// The thread for usbmuxd_connect calls ended once connected.
	EXPECT_EQ(names.count("lumavey-connect"), 0u) << describe(names);

	// A device no longer selected keeps no thread of its connection: not its
	// receive thread, nor the one for its usbmuxd_connect calls.
	select(source, "null");
	EXPECT_TRUE(testsupport::waitUntil(
		[] {
			const auto now = liveModuleThreads();
			return now.count("lumavey-recv") == 0 && now.count("lumavey-connect") == 0;
		},
		3s))
		<< "still:" << describe(liveModuleThreads());

	host->setProgram(nullptr);
	obs_source_release(source);
}

} // namespace
