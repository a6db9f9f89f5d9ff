// SPDX-License-Identifier: GPL-2.0-or-later
// The readings that tell a call that waits for something from one that the
// scheduler only preempted: a thread that computes while another one spins on
// the same CPU waits on the run queue and never blocks; a thread that sleeps
// blocks, and its sleep does not count as waiting for a CPU. The preemption is
// real: both threads are pinned to one CPU.

#include "obshost/thread_times.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reading {
	std::chrono::nanoseconds took;
	std::chrono::nanoseconds runQueue;
	long blocked;
};

template<typename Fn>
Reading measure(Fn &&fn)
{
	const obshost::ThreadTimes before = obshost::ThreadTimes::now();
	const auto start = Clock::now();
	fn();
	const auto took = Clock::now() - start;
	const obshost::ThreadTimes after = obshost::ThreadTimes::now();
	return {took, *after.runQueue - *before.runQueue, after.voluntarySwitches - before.voluntarySwitches};
}

void pinTo(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

TEST(ObshostThreadTimes, PreemptionIsToldFromBlocking)
{
	if (!obshost::ThreadTimes::now().runQueue)
		GTEST_SKIP() << "the kernel keeps no run-queue times";
	cpu_set_t allowed;
	CPU_ZERO(&allowed);
	ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed), 0);
	int cpu = 0;
	while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed))
		cpu++;
	ASSERT_LT(cpu, CPU_SETSIZE);

	// Computing for 300 ms beside a thread that spins on the same CPU: about
	// half of it (less on a busy machine) on the run queue, never blocked.
	Reading computing{};
	{
		std::atomic<bool> stop{false};
		std::atomic<bool> spinning{false};
		std::thread hog([&] {
			pinTo(cpu);
			spinning = true;
			while (!stop.load(std::memory_order_relaxed)) {
			}
		});
		while (!spinning)
			std::this_thread::yield();
		std::thread worker([&] {
			pinTo(cpu);
			// Moved to that CPU, and settled there, before the reading.
			std::this_thread::sleep_for(20ms);
			computing = measure([] {
				const auto until = Clock::now() + 300ms;
				while (Clock::now() < until) {
				}
			});
		});
		worker.join();
		stop = true;
		hog.join();
	}
	EXPECT_GE(computing.runQueue, 60ms)
		<< "preemption not seen: "
		<< std::chrono::duration_cast<std::chrono::milliseconds>(computing.runQueue).count()
		<< " ms of 300 on the run queue";
	EXPECT_LE(computing.runQueue, computing.took);
	// (A stray page fault may block once; preemptions are many.)
	EXPECT_LE(computing.blocked, 1) << "computing counted as blocking";

	// Sleeping 200 ms: blocked, and the sleep is not run-queue time.
	const Reading sleeping = measure([] { std::this_thread::sleep_for(200ms); });
	EXPECT_GE(sleeping.blocked, 1);
	EXPECT_GE(sleeping.took - sleeping.runQueue, 190ms) << "a sleep counted as waiting for a CPU";
}

} // namespace
