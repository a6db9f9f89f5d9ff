// SPDX-License-Identifier: GPL-2.0-or-later
// An owner's thread that makes its blocking calls itself: stop joins it
// while it waits by the owner's means, and leaves it to a call in progress
// without waiting; the loop then learns it was left and returns at once.

#include "portal/owned_thread.hpp"
#include "portal/left_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/wait.hpp"
#include "threads/thread_name.hpp"

namespace {

using namespace std::chrono_literals;
using portal::OwnedThread;
using Clock = std::chrono::steady_clock;

// Loose: the bound that shows stop did not wait for the call.
constexpr auto kPrompt = 250ms;

bool threadExists(pid_t tid)
{
	struct stat info {};
	return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

// What the loop reports; outlives the owner, as the owner's data would not.
struct Journal {
	std::atomic<pid_t> tid{0};
	std::atomic<int> calls{0};
	std::atomic<int> results{0};
	std::atomic<bool> toldLeft{false};
	std::atomic<int> discarded{-1};
	std::string name; // written by the thread before its first call
};

TEST(PortalOwnedThread, StopJoinsAWaitingLoopAndLeavesOneInACall)
{
	struct Case {
		const char *name;
		bool stopInCall; // stop comes while the call blocks
	};
	for (const Case c : {Case{"stopped while the loop waits", false}, Case{"stopped inside a call", true}}) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> logged;
		portal::LeftThreads::instance().setLog([&](const std::string &line) { logged.push_back(line); });
		const uint64_t leftBefore = portal::LeftThreads::instance().count();
		auto journal = std::make_shared<Journal>();
		auto opened = std::make_shared<std::promise<void>>();
		std::shared_future<void> open = opened->get_future().share();
		std::promise<void> firstDone;

		auto owner = std::make_unique<OwnedThread>("lumavey-test");
		// The owner's own wait, which its stop ends.
		std::mutex mutex;
		std::condition_variable condition;
		bool stopping = false;
		const bool block = c.stopInCall;
		owner->start([&, journal, open, block, thread = owner.get()] {
			journal->tid = gettid();
			journal->name = threads::currentThreadName();
			for (;;) {
				journal->calls++;
				auto result = thread->call<int>(
					[open, block] {
						if (block)
							open.wait();
						return 7;
					},
					[journal](int &late) { journal->discarded = late; });
				if (!result) {
					journal->toldLeft = true;
					return; // the owner may be gone
				}
				journal->results++;
				if (journal->results == 1)
					firstDone.set_value();
				std::unique_lock lock(mutex);
				if (condition.wait_for(lock, 10s, [&] { return stopping; }))
					return;
			}
		});
		if (!c.stopInCall)
			ASSERT_EQ(firstDone.get_future().wait_for(5s), std::future_status::ready);
		else
			ASSERT_TRUE(testsupport::waitUntil([&] { return journal->calls.load() == 1; }, 5s));
		std::this_thread::sleep_for(20ms);

		const auto before = Clock::now();
		{
			std::lock_guard lock(mutex);
			stopping = true;
		}
		condition.notify_all();
		owner.reset();
		EXPECT_LT(Clock::now() - before, kPrompt) << "stop waited";
		const pid_t tid = journal->tid;
		EXPECT_EQ(journal->name, "lumavey-test");
		portal::LeftThreads::instance().setLog({});
		EXPECT_EQ(portal::LeftThreads::instance().count() - leftBefore, c.stopInCall ? 1u : 0u);
		ASSERT_EQ(logged.size(), c.stopInCall ? 1u : 0u);
		if (c.stopInCall) {
			EXPECT_NE(logged[0].find("lumavey-test"), std::string::npos) << logged[0];
		}
		if (!c.stopInCall) {
			EXPECT_FALSE(threadExists(tid)) << "stop did not join";
			EXPECT_EQ(journal->results, 1);
			EXPECT_EQ(journal->discarded, -1);
			continue;
		}
		EXPECT_TRUE(threadExists(tid)) << "the thread is still in its call";
		opened->set_value();
		EXPECT_TRUE(testsupport::waitUntil([&] { return !threadExists(tid); }, 2s))
			<< "the left thread did not end once its call returned";
		EXPECT_TRUE(journal->toldLeft) << "the loop was not told it was left";
		EXPECT_EQ(journal->discarded, 7) << "the late result was not discarded";
		EXPECT_EQ(journal->results, 0);
	}
}

// Once stop has begun no call starts, so that stop never joins a thread
// that has just entered a call nothing can cut short. (Called here after
// stop from the test's thread: from the loop the same rule holds, but the
// moment cannot be set up from outside.)
TEST(PortalOwnedThread, NoCallStartsOnceStopHasBegun)
{
	OwnedThread owner("lumavey-test");
	owner.start([] {});
	owner.stop();
	int made = 0;
	EXPECT_FALSE(owner.call<int>([&] { return ++made; }));
	EXPECT_EQ(made, 0);
}

} // namespace
