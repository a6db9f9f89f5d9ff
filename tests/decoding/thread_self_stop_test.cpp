// SPDX-License-Identifier: GPL-2.0-or-later
// stop() called on the worker itself. Not labelled threaded although it runs
// a thread: ThreadSanitizer aborts on a thread that joins itself instead of
// letting the thread library report the deadlock.

#include "decoding/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

namespace {

class SelfStoppingThread : public Thread {
public:
	~SelfStoppingThread() override { stop(); }

	bool hasThread() const { return thread != nullptr; }

	std::atomic<bool> failedWithDeadlock{false};
	std::atomic<bool> done{false};

private:
	void run(std::stop_token token) override
	{
		// start() publishes the thread object before it sets running.
		while (!running)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		try {
			stop();
		} catch (const std::system_error &error) {
			failedWithDeadlock = error.code() == std::errc::resource_deadlock_would_occur;
		}
		done = true;
		while (!token.stop_requested())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
};

TEST(DecodingThread, StopOnTheWorkerItselfFailsWithResourceDeadlock)
{
	SelfStoppingThread worker;
	worker.start();
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (!worker.done && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(worker.done);
	EXPECT_TRUE(worker.failedWithDeadlock);
	EXPECT_TRUE(worker.hasThread()) << "the failed stop must leave the thread object for the owner";
	worker.stop(); // the owner's stop joins as usual
	EXPECT_FALSE(worker.hasThread());
}

} // namespace
