// SPDX-License-Identifier: GPL-2.0-or-later
// The worker-thread base: start, stop and restart.

#include "decoding/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

class CountingThread : public Thread {
public:
	// Stops here because run() uses members of this class, which are gone by the time the base
	// destructor runs.
	~CountingThread() override { stop(); }

	bool isRunning() const { return running; }
	bool hasThread() const { return thread != nullptr; }

	std::atomic<int> runs{0};

private:
	void run(std::stop_token stop) override
	{
		runs++;
		while (!stop.stop_requested())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
};

bool waitFor(const std::function<bool()> &pred)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

TEST(DecodingThread, StartsOnceStopsAndStartsAgain)
{
	CountingThread worker;
	worker.stop(); // before any start: nothing
	EXPECT_FALSE(worker.hasThread());

	worker.start();
	worker.start(); // a worker exists: nothing
	EXPECT_TRUE(worker.isRunning());
	// The count is raised on the worker, so it may lag behind start() and has to be waited for.
	ASSERT_TRUE(waitFor([&] { return worker.runs == 1; }));

	worker.stop();
	EXPECT_FALSE(worker.isRunning());
	EXPECT_FALSE(worker.hasThread());
	// Still 1 after the join, so the second start() did not launch another run.
	EXPECT_EQ(worker.runs, 1);

	worker.start(); // start clears the stop request
	ASSERT_TRUE(waitFor([&] { return worker.runs == 2; }));
	EXPECT_TRUE(worker.isRunning());
}

} // namespace
