// SPDX-License-Identifier: GPL-2.0-or-later
// Waits that another thread can end: the interrupt, and library calls run so
// that their caller can stop waiting for them, against the real libusbmuxd
// and a simulated usbmuxd that accepts and never answers. The calls of one
// owner share one named thread; only a call left running costs a new one.

#include "portal/call_thread.hpp"
#include "portal/interrupt.hpp"
#include "portal/left_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <usbmuxd.h>

#include "simulated_device.hpp"
#include "support/wait.hpp"
#include "threads/thread_name.hpp"

namespace {

using namespace std::chrono_literals;
using portal::CallThread;
using portal::Interrupt;
using Clock = std::chrono::steady_clock;

// Loose: the bound that shows a wait was cut short rather than waited out.
constexpr auto kPrompt = 250ms;

TEST(PortalInterrupt, EndsASleepFromAnotherThreadAndStaysSetUntilReset)
{
	Interrupt interrupt;
	EXPECT_TRUE(interrupt.sleepUntil(Clock::now() + 20ms)) << "a sleep that ran to its deadline";

	auto sleeper = std::async(std::launch::async, [&] {
		const auto start = Clock::now();
		const bool slept = interrupt.sleepUntil(start + 10s);
		return std::make_pair(slept, Clock::now() - start);
	});
	std::this_thread::sleep_for(50ms);
	interrupt.interrupt();
	const auto [slept, took] = sleeper.get();
	EXPECT_FALSE(slept);
	EXPECT_LT(took, 50ms + kPrompt);

	// Set until reset: a later sleep ends at once and nothing can be armed.
	EXPECT_FALSE(interrupt.sleepUntil(Clock::now() + 10s));
	bool ran = false;
	EXPECT_FALSE(interrupt.arm([&] { ran = true; }));
	interrupt.reset();
	EXPECT_TRUE(interrupt.sleepUntil(Clock::now() + 1ms));

	// An armed action runs on interrupt, a disarmed one never.
	ASSERT_TRUE(interrupt.arm([&] { ran = true; }));
	interrupt.interrupt();
	EXPECT_TRUE(ran);
	interrupt.reset();
	ran = false;
	ASSERT_TRUE(interrupt.arm([&] { ran = true; }));
	interrupt.disarm();
	interrupt.interrupt();
	EXPECT_FALSE(ran);
}

struct Latch {
	std::promise<void> released;
	std::shared_future<void> opened = released.get_future().share();
};

TEST(PortalCallThread, ResultsAndTheWaysToStopWaiting)
{
	struct Case {
		const char *name;
		bool callReturnsAtOnce;
		bool interruptAfter50ms;
		bool interruptBefore;
		std::optional<std::chrono::milliseconds> deadline;
		bool expectResult;
	};
	const Case cases[] = {
		{"returns in time", true, false, false, std::nullopt, true},
		{"returns before its deadline", true, false, false, 5s, true},
		{"interrupted while it blocks", false, true, false, std::nullopt, false},
		{"deadline passes while it blocks", false, false, false, 100ms, false},
		{"interrupted before it starts", true, false, true, std::nullopt, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		CallThread callThread("lumavey-test");
		Interrupt interrupt;
		if (c.interruptBefore)
			interrupt.interrupt();
		auto latch = std::make_shared<Latch>();
		auto calls = std::make_shared<std::atomic<int>>(0);
		auto discarded = std::make_shared<std::promise<int>>();
		auto discardedValue = discarded->get_future();
		std::thread interrupter;
		if (c.interruptAfter50ms)
			interrupter = std::thread([&] {
				std::this_thread::sleep_for(50ms);
				interrupt.interrupt();
			});

		const auto start = Clock::now();
		std::optional<Clock::time_point> deadline;
		if (c.deadline)
			deadline = start + *c.deadline;
		const bool atOnce = c.callReturnsAtOnce;
		auto result = callThread.run<int>(
			[latch, calls, atOnce] {
				++*calls;
				if (!atOnce)
					latch->opened.wait();
				return 42;
			},
			[discarded](int &late) { discarded->set_value(late); }, interrupt, deadline);
		const auto took = Clock::now() - start;
		if (interrupter.joinable())
			interrupter.join();

		if (c.expectResult) {
			ASSERT_TRUE(result);
			EXPECT_EQ(*result, 42);
		} else {
			EXPECT_FALSE(result);
			EXPECT_LT(took, c.deadline.value_or(50ms) + kPrompt) << "the caller waited for the call";
		}
		EXPECT_EQ(*calls, c.interruptBefore ? 0 : 1);

		// An abandoned call finishes by itself; its late result goes to discard.
		latch->released.set_value();
		if (!c.expectResult && !c.interruptBefore) {
			ASSERT_EQ(discardedValue.wait_for(2s), std::future_status::ready);
			EXPECT_EQ(discardedValue.get(), 42);
		} else {
			EXPECT_EQ(discardedValue.wait_for(0ms), std::future_status::timeout)
				<< "a taken result was discarded";
		}
	}
}

// Which thread ran a call: its kernel id and name.
struct Where {
	pid_t tid = 0;
	std::string name;
};

bool threadExists(pid_t tid)
{
	struct stat info {};
	return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

TEST(PortalCallThread, ServesCallAfterCallOnOneNamedThreadAndOnlyALeftCallCostsANewOne)
{
	std::vector<std::string> logged;
	portal::LeftThreads::instance().setLog([&](const std::string &line) { logged.push_back(line); });
	const uint64_t startedBefore = CallThread::threadsStarted();
	const uint64_t abandonedBefore = CallThread::callsAbandoned();
	auto where = [] {
		return Where{gettid(), threads::currentThreadName()};
	};
	Interrupt interrupt;
	std::vector<Where> seen;
	pid_t lastTid = 0;
	{
		CallThread calls("lumavey-test");
		for (int i = 0; i < 5; i++) {
			auto ran = calls.run<Where>(where, {}, interrupt);
			ASSERT_TRUE(ran);
			seen.push_back(*ran);
		}
		for (const Where &w : seen) {
			EXPECT_EQ(w.tid, seen.front().tid) << "a call ran on a thread of its own";
			EXPECT_EQ(w.name, "lumavey-test");
		}
		EXPECT_NE(seen.front().tid, gettid());
		EXPECT_EQ(CallThread::threadsStarted() - startedBefore, 1u);

		// Interrupted before it starts: no call, no new thread.
		interrupt.interrupt();
		EXPECT_FALSE(calls.run<Where>(where, {}, interrupt));
		interrupt.reset();
		auto same = calls.run<Where>(where, {}, interrupt);
		ASSERT_TRUE(same);
		EXPECT_EQ(same->tid, seen.front().tid);

		// A call that blocks past its deadline keeps its thread; the next
		// call gets a new one, counted and logged.
		auto latch = std::make_shared<Latch>();
		auto blocked = calls.run<Where>(
			[latch, where] {
				latch->opened.wait();
				return where();
			},
			{}, interrupt, Clock::now() + 50ms);
		EXPECT_FALSE(blocked);
		EXPECT_EQ(CallThread::callsAbandoned() - abandonedBefore, 1u);
		ASSERT_EQ(logged.size(), 1u);
		EXPECT_NE(logged[0].find("lumavey-test"), std::string::npos) << logged[0];
		auto fresh = calls.run<Where>(where, {}, interrupt);
		ASSERT_TRUE(fresh);
		EXPECT_NE(fresh->tid, seen.front().tid);
		EXPECT_EQ(fresh->name, "lumavey-test");
		EXPECT_EQ(CallThread::threadsStarted() - startedBefore, 2u);
		EXPECT_TRUE(threadExists(seen.front().tid)) << "the left call's thread still runs it";

		latch->released.set_value();
		EXPECT_TRUE(testsupport::waitUntil([&] { return !threadExists(seen.front().tid); }, 2s))
			<< "the left thread did not end once its call returned";
		lastTid = fresh->tid;
	}
	EXPECT_FALSE(threadExists(lastTid)) << "the destructor did not join the thread";
	EXPECT_EQ(CallThread::callsInProgress(), 0u);
	portal::LeftThreads::instance().setLog({});
}

// A usbmuxd that accepts and never answers: usbmuxd_connect would wait 5 s.
// The caller leaves at once; once usbmuxd is back the call returns and its
// thread ends.
TEST(PortalCallThread, CallerLeavesAHungUsbmuxdConnect)
{
	portaltest::SimulatedDevice device;
	device.sim.setUsbmuxdHung(true);
	Interrupt interrupt;
	std::thread interrupter([&] {
		device.sim.waitFor([](const devicesim::Simulator &s) { return s.countRequests("Connect") >= 1; }, 5s);
		interrupt.interrupt();
	});
	const auto start = Clock::now();
	const uint32_t handle = device.handle;
	CallThread calls("lumavey-test");
	auto lateSocket = std::make_shared<std::atomic<int>>(1);
	auto socket = calls.run<int>([handle] { return usbmuxd_connect(handle, devicesim::kAppPort); },
				     [lateSocket](int &late) {
					     *lateSocket = late;
					     if (late >= 1)
						     usbmuxd_disconnect(late);
				     },
				     interrupt);
	const auto took = Clock::now() - start;
	interrupter.join();
	EXPECT_FALSE(socket);
	EXPECT_LT(took, 2s) << "the caller waited for libusbmuxd's own time-out";
	EXPECT_EQ(CallThread::callsInProgress(), 1u) << "the call goes on by itself";

	device.sim.setUsbmuxdHung(false);
	EXPECT_TRUE(testsupport::waitUntil([] { return CallThread::callsInProgress() == 0; }, 2s));
	EXPECT_LT(*lateSocket, 0) << "the late result was not handed to discard";
}

} // namespace
