// SPDX-License-Identifier: GPL-2.0-or-later
#include "memory/heap_trimmer.hpp"
#include "support/resident_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::kGlibcMalloc;
using testsupport::residentMb;
using Clock = memory::HeapTrimmer::Clock;

// When each trim started, for a trimmer that only records.
struct Recorder {
	std::mutex mutex;
	std::vector<Clock::time_point> starts;

	memory::HeapTrimmer::Trim trim()
	{
		return [this] {
			std::lock_guard lock(mutex);
			starts.push_back(Clock::now());
		};
	}
	std::vector<Clock::time_point> copy()
	{
		std::lock_guard lock(mutex);
		return starts;
	}
};

double ms(Clock::duration d)
{
	return std::chrono::duration<double, std::milli>(d).count();
}

TEST(HeapTrimmer, GathersRequestsSettlesAndKeepsItsInterval)
{
	Recorder recorder;
	memory::HeapTrimmer trimmer(recorder.trim(), {100ms, 400ms});
	trimmer.start();

	std::this_thread::sleep_for(150ms);
	EXPECT_TRUE(recorder.copy().empty()) << "a trim nobody asked for";

	// A burst: one trim, after the settling time.
	const Clock::time_point first = Clock::now();
	for (int i = 0; i < 20; i++)
		trimmer.request();
	std::this_thread::sleep_for(300ms);
	std::vector<Clock::time_point> starts = recorder.copy();
	ASSERT_EQ(starts.size(), 1u) << "one trim for a burst of requests";
	EXPECT_GE(ms(starts[0] - first), 95);

	// Asked again at once: not before the interval has passed since then.
	trimmer.request();
	trimmer.request();
	std::this_thread::sleep_for(700ms);
	starts = recorder.copy();
	ASSERT_EQ(starts.size(), 2u);
	EXPECT_GE(ms(starts[1] - starts[0]), 395) << "trims closer together than the interval";
	EXPECT_EQ(trimmer.trims(), 2u);
}

TEST(HeapTrimmer, StopsAtOnceWhileABatchWaitsAndIgnoresLaterRequests)
{
	Recorder recorder;
	{
		memory::HeapTrimmer neverStarted(recorder.trim());
		neverStarted.request();
		neverStarted.stop();
	}

	memory::HeapTrimmer trimmer(recorder.trim(), {10s, 10s});
	trimmer.start();
	trimmer.request();
	std::this_thread::sleep_for(50ms);
	const Clock::time_point before = Clock::now();
	trimmer.stop();
	EXPECT_LT(ms(Clock::now() - before), 1000) << "stop waited out the settling time";
	trimmer.request();
	EXPECT_EQ(trimmer.trims(), 0u);
	EXPECT_TRUE(recorder.copy().empty());
}

TEST(HeapTrimmer, RequestNeverWaitsForATrimInProgress)
{
	std::promise<void> entered, release;
	std::shared_future<void> released = release.get_future().share();
	std::atomic<bool> first{true};
	memory::HeapTrimmer trimmer(
		[&] {
			if (first.exchange(false)) {
				entered.set_value();
				released.wait();
			}
		},
		{0ms, 0ms});
	trimmer.start();
	trimmer.request();
	ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

	const Clock::time_point before = Clock::now();
	for (int i = 0; i < 100; i++)
		trimmer.request();
	EXPECT_LT(ms(Clock::now() - before), 100) << "request waited for the trim";
	EXPECT_EQ(trimmer.trims(), 0u);

	release.set_value();
	// The requests made during the trim are served by one more.
	const Clock::time_point deadline = Clock::now() + 5s;
	while (trimmer.trims() < 2 && Clock::now() < deadline)
		std::this_thread::sleep_for(5ms);
	EXPECT_EQ(trimmer.trims(), 2u);
}

// What a decoder thread leaves behind: blocks below glibc's mmap threshold,
// allocated in the thread's own heap and freed, but for one at the end that
// keeps the heap from shrinking. The thread has ended; its heap stays
// resident until it is trimmed.
TEST(HeapTrimmer, GivesBackTheFreePagesOfAnEndedThreadsHeap)
{
	if (!kGlibcMalloc)
		GTEST_SKIP() << "glibc's allocator is replaced by the sanitizer's";

	constexpr size_t kBlock = 64 << 10; // under glibc's default mmap threshold
	constexpr size_t kBlocks = 768;     // 48 MiB
	void *kept = nullptr;
	const double start = residentMb();
	std::thread([&] {
		std::vector<void *> blocks;
		for (size_t i = 0; i < kBlocks; i++) {
			blocks.push_back(std::malloc(kBlock));
			std::memset(blocks.back(), 0x5a, kBlock);
		}
		kept = blocks.back();
		blocks.pop_back();
		for (void *block : blocks)
			std::free(block);
	}).join();
	const double held = residentMb();
	ASSERT_GT(held, start + 30) << "the freed blocks were given back without a trim: nothing to show";

	memory::HeapTrimmer::trimProcessHeaps();
	const double trimmed = residentMb();
	EXPECT_LT(trimmed, held - 30) << "RSS " << start << " MB, " << held << " MB after the thread, " << trimmed
				      << " MB after the trim";
	std::free(kept);
}

} // namespace
