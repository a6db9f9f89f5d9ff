// SPDX-License-Identifier: GPL-2.0-or-later
#include "memory/heap_trimmer.hpp"
#include "threads/thread_name.hpp"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace memory {

// Gathers requests for a heap trim into batches and serves them on one thread. request() marks a
// batch pending and wakes run(), which sleeps until the batch is due and trims with the mutex
// released; stop() wakes it to leave.
HeapTrimmer::HeapTrimmer(Trim trim) : HeapTrimmer(std::move(trim), Timing{}) {}

HeapTrimmer::HeapTrimmer(Trim trim, Timing timing) : trim(std::move(trim)), timing(timing) {}

HeapTrimmer::~HeapTrimmer()
{
	stop();
}

void HeapTrimmer::start()
{
	thread = std::thread([this] {
		threads::nameCurrentThread("lumavey-trim");
		run();
	});
}

void HeapTrimmer::request()
{
	{
		std::lock_guard lock(mutex);
		if (stopped || pending)
			return;
		pending = true;
		firstRequest = Clock::now();
	}
	condition.notify_one();
}

void HeapTrimmer::stop()
{
	{
		std::lock_guard lock(mutex);
		stopped = true;
		pending = false;
	}
	condition.notify_one();
	if (thread.joinable())
		thread.join();
}

uint64_t HeapTrimmer::trims() const
{
	std::lock_guard lock(mutex);
	return trimCount;
}

void HeapTrimmer::trimProcessHeaps()
{
#if defined(__GLIBC__)
	malloc_trim(0);
#endif
}

void HeapTrimmer::run()
{
	std::unique_lock lock(mutex);
	for (;;) {
		condition.wait(lock, [this] { return stopped || pending; });
		if (stopped)
			return;
		// Both times are fixed while the batch waits: a later request joins
		// it, and trims happen only here.
		const Clock::time_point due =
			std::max(firstRequest + timing.settle, lastTrimEnd + timing.minimumInterval);
		// Only stopping ends this wait early. With the default timing, a request at 10 s after a
		// trim that ended at 8 s is due at max(11, 13) = 13 s.
		if (condition.wait_until(lock, due, [this] { return stopped; }))
			return;
		// Cleared before the unlock, so a request made during the trim starts a new batch.
		pending = false;
		lock.unlock();
		trim();
		lock.lock();
		lastTrimEnd = Clock::now();
		trimCount++;
	}
}

} // namespace memory
