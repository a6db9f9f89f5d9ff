// SPDX-License-Identifier: GPL-2.0-or-later
#include "steps/step_queue.hpp"
#include "threads/thread_name.hpp"

#include <algorithm>

StepQueue::~StepQueue()
{
	stop();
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
	std::unique_lock lock(mutex);
	for (;;) {
		condition.wait(lock, [this] { return stopped || !pending.empty(); });
		if (stopped)
			return;
		Step step = std::move(pending.front().step);
		pending.pop_front();
		lock.unlock();
		step();
		// Whatever the step holds goes before the next one starts.
		step = nullptr;
		lock.lock();
	}
}
