// SPDX-License-Identifier: GPL-2.0-or-later
// What a heap trim costs, and what it costs the other threads: heaps left by
// threads that decoded (blocks of a decoder's sizes, most of them freed, the
// thread ended), then one trim. Beside it a thread that keeps allocating in a
// heap of its own, as OBS's render thread does, records its slowest malloc
// while the trim runs (the trim holds each heap's lock while it walks it).
// The plain build: the sanitizers bring allocators of their own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <malloc.h>

#include "memory/heap_trimmer.hpp"
#include "support/resident_memory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::residentMb;

// Decoders' lives on threads alive at once (so that each has a heap of its
// own): about 24 MB each in blocks of 4 KB to 760 KB (contexts, side buffers,
// pictures), of which one in twenty stays allocated after the thread ends.
void decodeOnThreads(int threads, uint32_t seed, std::vector<void *> &kept)
{
	std::mutex mutex;
	std::latch allocated(threads);
	std::vector<std::thread> running;
	for (int t = 0; t < threads; t++) {
		running.emplace_back([&, t] {
			std::mt19937 random(seed + uint32_t(t));
			std::uniform_int_distribution<size_t> size(4 << 10, 760 << 10);
			std::vector<void *> blocks;
			size_t total = 0;
			while (total < (24u << 20)) {
				const size_t n = size(random);
				blocks.push_back(std::malloc(n));
				std::memset(blocks.back(), 1, n);
				total += n;
			}
			allocated.arrive_and_wait();
			std::lock_guard lock(mutex);
			for (size_t i = 0; i < blocks.size(); i++) {
				if (i % 20 == 19)
					kept.push_back(blocks[i]);
				else
					std::free(blocks[i]);
			}
		});
	}
	for (std::thread &thread : running)
		thread.join();
}

void BM_TrimAfterEndedDecoderThreads(benchmark::State &state)
{
	const int threads = static_cast<int>(state.range(0));
	// glibc's threshold as libobs leaves it: blocks up to 800 KB in the heaps.
	void *raise = std::malloc(800 << 10);
	std::free(raise);

	std::atomic<bool> stop{false}, trimming{false};
	std::atomic<int64_t> slowestDuringTrimNs{0}, slowestOtherwiseNs{0};
	std::thread bystander([&] {
		std::vector<void *> mine;
		for (int i = 0; i < 2000; i++)
			mine.push_back(std::malloc(4096 + i % 7 * 512));
		for (size_t i = 0; i < mine.size(); i += 2)
			std::free(mine[i]);
		while (!stop.load(std::memory_order_relaxed)) {
			const bool during = trimming.load(std::memory_order_relaxed);
			const auto t0 = Clock::now();
			void *block = std::malloc(4096);
			std::free(block);
			const int64_t ns =
				std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
			auto &slowest = during ? slowestDuringTrimNs : slowestOtherwiseNs;
			if (ns > slowest.load(std::memory_order_relaxed))
				slowest.store(ns, std::memory_order_relaxed);
		}
		for (size_t i = 1; i < mine.size(); i += 2)
			std::free(mine[i]);
	});

	double before = 0, after = 0;
	uint32_t seed = 1;
	for (auto _ : state) {
		std::vector<void *> kept;
		decodeOnThreads(threads, seed, kept);
		seed += uint32_t(threads);
		before = residentMb();
		trimming = true;
		const auto t0 = Clock::now();
		memory::HeapTrimmer::trimProcessHeaps();
		const auto t1 = Clock::now();
		trimming = false;
		after = residentMb();
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
		for (void *block : kept)
			std::free(block);
	}
	stop = true;
	bystander.join();
	state.counters["rss_before_MB"] = before;
	state.counters["rss_after_MB"] = after;
	state.counters["bystander_slowest_malloc_during_trim_us"] = double(slowestDuringTrimNs.load()) / 1000;
	state.counters["bystander_slowest_malloc_otherwise_us"] = double(slowestOtherwiseNs.load()) / 1000;
}
BENCHMARK(BM_TrimAfterEndedDecoderThreads)
	->Arg(4)
	->Arg(16)
	->Arg(48)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->Iterations(5);

} // namespace

BENCHMARK_MAIN();
