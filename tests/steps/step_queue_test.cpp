// SPDX-License-Identifier: GPL-2.0-or-later
// The camera source's worker: steps posted from many threads run in order on
// one thread of its own, posting never waits for a step, a newer step of a
// kind supersedes the pending ones, and stopping drops what is pending. A
// recurring step shares the thread: neither a long step nor a flood of
// posted ones keeps it from coming, and none comes after stop.

#include "steps/step_queue.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What ran, in order, and on which thread.
struct Journal {
	// Guards both vectors while steps may still run.
	std::mutex mutex;
	std::vector<std::string> entries;
	std::vector<std::thread::id> threads;

	StepQueue::Step step(std::string name)
	{
		// The step keeps a pointer to the journal and its own copy of the name, so the journal
		// must outlive any step that can still run.
		return [this, name] {
			std::lock_guard lock(mutex);
			entries.push_back(name);
			threads.push_back(std::this_thread::get_id());
		};
	}
	std::vector<std::string> ran()
	{
		std::lock_guard lock(mutex);
		return entries;
	}
};

// A first step that holds the queue's thread until released, so that what is
// posted meanwhile stays pending.
struct Gate {
	std::promise<void> opened;
	// Initialised from opened, which must therefore stay declared before it.
	std::shared_future<void> open = opened.get_future().share();
	std::promise<void> enteredPromise;
	std::future<void> entered = enteredPromise.get_future();

	StepQueue::Step step()
	{
		// Good for one run: a second set_value on the same promise would throw.
		return [this] {
			enteredPromise.set_value();
			open.wait();
		};
	}
};

TEST(StepQueue, StepsFromManyThreadsRunInTheirOrderOnTheQueuesThread)
{
	Journal journal;
	StepQueue queue;
	queue.start();
	constexpr int kPosters = 4, kSteps = 200;
	std::vector<std::thread> posters;
	for (int p = 0; p < kPosters; p++)
		posters.emplace_back([&, p] {
			for (int i = 0; i < kSteps; i++)
				EXPECT_TRUE(queue.post(journal.step(std::to_string(p) + ":" + std::to_string(i))));
		});
	for (auto &t : posters)
		t.join();
	// Posted after all posters were joined, this step stands behind their 800, so once it has run
	// they have too.
	std::promise<void> done;
	queue.post([&] { done.set_value(); });
	ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);

	const auto ran = journal.ran();
	ASSERT_EQ(ran.size(), size_t(kPosters * kSteps));
	std::vector<int> next(kPosters, 0);
	for (const auto &entry : ran) {
		// An entry such as "3:17" gives poster 3 and step 17. Posters may interleave freely; only
		// the order within each one is checked.
		const int p = std::stoi(entry.substr(0, entry.find(':')));
		const int i = std::stoi(entry.substr(entry.find(':') + 1));
		EXPECT_EQ(i, next[p]) << "poster " << p << "'s steps out of order";
		next[p] = i + 1;
	}
	// Read without the mutex: every journal step finished before done was set, and waiting on its
	// future makes their writes visible here.
	for (const auto &id : journal.threads) {
		EXPECT_EQ(id, journal.threads.front()) << "steps ran on more than one thread";
		EXPECT_NE(id, std::this_thread::get_id());
	}
}

TEST(StepQueue, PostingNeverWaitsForARunningStep)
{
	Gate gate;
	StepQueue queue;
	queue.start();
	queue.post(gate.step());
	// Waits until the gate step is running and not merely queued, so that what is posted next
	// stays pending behind it.
	ASSERT_EQ(gate.entered.wait_for(5s), std::future_status::ready);

	Journal journal;
	const auto before = Clock::now();
	for (int i = 0; i < 100; i++)
		queue.post(journal.step("after"));
	EXPECT_LT(Clock::now() - before, 50ms) << "posting waited for the step in progress";
	EXPECT_TRUE(journal.ran().empty());
	gate.opened.set_value();
	// The journal was declared after the queue and is destroyed before it, so the queue must stop
	// here, while its steps can still write to the journal.
	queue.stop();
}

TEST(StepQueue, NewerStepOfAKindSupersedesThePendingOnes)
{
	Gate gate;
	Journal journal;
	StepQueue queue;
	queue.start();
	queue.post(gate.step());
	ASSERT_EQ(gate.entered.wait_for(5s), std::future_status::ready);

	constexpr int kSelection = 1, kOther = 2;
	// Steps posted without a kind supersede nothing and are not superseded, so both "activate" and
	// "deactivate" run. "select A" and "select B" are dropped, and "select C" runs at its own
	// place at the end, not at that of "select A".
	queue.post(journal.step("select A"), kSelection);
	queue.post(journal.step("activate"));
	queue.post(journal.step("option"), kOther);
	queue.post(journal.step("select B"), kSelection);
	queue.post(journal.step("deactivate"));
	queue.post(journal.step("select C"), kSelection);
	std::promise<void> done;
	queue.post([&] { done.set_value(); });
	gate.opened.set_value();
	ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
	EXPECT_EQ(journal.ran(), (std::vector<std::string>{"activate", "option", "deactivate", "select C"}));

	// Once run, a step no longer counts as pending.
	queue.post(journal.step("select D"), kSelection);
	std::promise<void> again;
	queue.post([&] { again.set_value(); });
	ASSERT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
	EXPECT_EQ(journal.ran().back(), "select D");
}

TEST(StepQueue, StopWaitsForTheStepInProgressDropsThePendingAndRefusesMore)
{
	Gate gate;
	Journal journal;
	auto held = std::make_shared<int>(7); // what a pending step holds
	std::weak_ptr<int> watched = held;
	StepQueue queue;
	queue.start();
	queue.post(gate.step());
	ASSERT_EQ(gate.entered.wait_for(5s), std::future_status::ready);
	queue.post([&, held] { journal.step("pending")(); });
	// From here the pending step's copy is the only owner of the value, so watched expires just
	// when the queue destroys that step.
	held.reset();

	auto stopping = std::async(std::launch::async, [&] { queue.stop(); });
	// A time-out is the wanted result: the gate is still shut, so stop() must still be blocked.
	EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "stop did not wait for the step";
	gate.opened.set_value();
	ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
	EXPECT_TRUE(journal.ran().empty()) << "a pending step ran after stop";
	EXPECT_TRUE(watched.expired()) << "a dropped step was kept";
	EXPECT_FALSE(queue.post(journal.step("late")));
	// A second stop must return too, and must not bring back a dropped step.
	queue.stop();
	EXPECT_TRUE(journal.ran().empty());
}

TEST(StepQueue, RecurringStepSharesTheThreadAndIsNotStarvedByPostedSteps)
{
	Journal journal;
	std::atomic<int> recurring{0};
	std::mutex threadMutex;
	std::set<std::thread::id> recurringThreads;
	StepQueue queue;
	queue.every(20ms, [&] {
		recurring++;
		std::lock_guard lock(threadMutex);
		recurringThreads.insert(std::this_thread::get_id());
	});
	queue.start();

	// A flood: each step posts the next, so a step is always pending.
	std::atomic<bool> flooding{true};
	std::atomic<int> flooded{0};
	std::function<void()> next = [&] {
		flooded++;
		journal.step("flood")();
		if (flooding)
			queue.post(next);
	};
	queue.post(next);
	const int before = recurring.load();
	EXPECT_TRUE(testsupport::waitUntil([&] { return recurring.load() >= before + 3; }, 5s))
		<< "the recurring step was starved by posted steps";
	flooding = false;

	// A long step delays it; it comes once the step is done.
	Gate gate;
	queue.post(gate.step());
	ASSERT_EQ(gate.entered.wait_for(5s), std::future_status::ready);
	const int held = recurring.load();
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(recurring.load(), held) << "a recurring step ran beside a step";
	gate.opened.set_value();
	EXPECT_TRUE(testsupport::waitUntil([&] { return recurring.load() > held; }, 5s));

	queue.stop();
	const int stopped = recurring.load();
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(recurring.load(), stopped) << "a recurring step after stop";
	EXPECT_GT(flooded.load(), 0);
	std::lock_guard lock(threadMutex);
	ASSERT_EQ(recurringThreads.size(), 1u);
	EXPECT_EQ(*recurringThreads.begin(), journal.threads.front()) << "not on the queue's thread";
}

} // namespace
