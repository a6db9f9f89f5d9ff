// SPDX-License-Identifier: GPL-2.0-or-later
#include "steps/step_queue.hpp"
#include "threads/thread_name.hpp"

#include <algorithm>

StepQueue::~StepQueue()
{
	stop();
}

void StepQueue::every(std::chrono::milliseconds period_, Step step)
{
	period = period_;
	recurring = std::move(step);
}

void StepQueue::start()
{
	thread = std::thread([this] {
		threads::nameCurrentThread("lumavey-steps");
		run();
	});
}

bool StepQueue::post(Step step, int kind)
{
	{
		std::lock_guard lock(mutex);
		if (stopped)
			return false;
		if (kind != 0)
			std::erase_if(pending, [kind](const Entry &entry) { return entry.kind == kind; });
		pending.push_back({std::move(step), kind});
	}
	condition.notify_one();
	return true;
}

void StepQueue::stop()
{
	std::deque<Entry> dropped;
	{
		std::lock_guard lock(mutex);
		stopped = true;
		dropped.swap(pending);
	}
	condition.notify_one();
	if (thread.joinable())
		thread.join();
	// The dropped steps (and what they hold) go here, outside the lock.
}

void StepQueue::run()
{
	using Clock = std::chrono::steady_clock;
	auto due = Clock::now() + period;
	std::unique_lock lock(mutex);
	for (;;) {
		auto ready = [this] {
			return stopped || !pending.empty();
		};
		if (recurring)
			condition.wait_until(lock, due, ready);
		else
			condition.wait(lock, ready);
		if (stopped)
			return;
		if (recurring && Clock::now() >= due) {
			// From the end of this run, so that a late one is not followed by a burst.
			lock.unlock();
			recurring();
			lock.lock();
			due = Clock::now() + period;
			continue;
		}
		if (pending.empty())
			continue;
		Step step = std::move(pending.front().step);
		pending.pop_front();
		lock.unlock();
		step();
		// Whatever the step holds goes before the next one starts.
		step = nullptr;
		lock.lock();
	}
}
