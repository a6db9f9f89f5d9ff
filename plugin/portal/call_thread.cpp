// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/call_thread.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "portal/left_threads.hpp"
#include "threads/thread_name.hpp"

namespace portal {

namespace {

std::atomic<size_t> inProgress{0};
std::atomic<uint64_t> started{0};
std::atomic<uint64_t> abandoned{0};

} // namespace

struct CallThread::Worker {
	std::mutex mutex;
	std::condition_variable condition;
	std::function<void()> job; // guarded by mutex; the call not started yet
	bool stopping = false;     // guarded by mutex: end once idle
	std::atomic<bool> done{false};
	std::thread thread;

	static void serve(const std::shared_ptr<Worker> &self, const std::string &name)
	{
		threads::nameCurrentThread(name);
		std::unique_lock lock(self->mutex);
		for (;;) {
			self->condition.wait(lock, [&] { return self->job || self->stopping; });
			if (!self->job)
				break;
			std::function<void()> next = std::move(self->job);
			self->job = nullptr;
			lock.unlock();
			next();
			next = nullptr; // what the call owns goes here, not under the lock
			inProgress--;
			lock.lock();
		}
		lock.unlock();
		self->done = true;
	}

	void stop()
	{
		{
			std::lock_guard lock(mutex);
			stopping = true;
		}
		condition.notify_all();
	}
};

CallThread::CallThread(std::string name_) : name(std::move(name_))
{
	// Made now, so that it outlives every owner: their destructors may run
	// at exit.
	LeftThreads::instance();
}

CallThread::~CallThread()
{
	if (!worker)
		return;
	worker->stop();
	worker->thread.join();
}

void CallThread::finish()
{
	std::shared_ptr<Worker> idle;
	{
		std::lock_guard turn(mutex);
		idle = std::move(worker);
	}
	if (!idle)
		return;
	idle->stop();
	idle->thread.join();
}

bool CallThread::submit(std::function<void()> job)
{
	if (!worker) {
		auto fresh = std::make_shared<Worker>();
		try {
			fresh->thread = std::thread([fresh, threadName = name] { Worker::serve(fresh, threadName); });
		} catch (const std::system_error &) {
			return false;
		}
		started++;
		worker = std::move(fresh);
	}
	inProgress++;
	{
		std::lock_guard lock(worker->mutex);
		worker->job = std::move(job);
	}
	worker->condition.notify_all();
	return true;
}

void CallThread::abandon()
{
	std::function<void()> dropped;
	{
		std::lock_guard lock(worker->mutex);
		if (worker->job) {
			// Not started: nothing is left running.
			dropped = std::move(worker->job);
			worker->job = nullptr;
		}
	}
	if (dropped) {
		inProgress--;
		return;
	}

	++abandoned;
	std::shared_ptr<Worker> left = std::move(worker);
	left->stop(); // ends once the call has returned
	// The aliasing pointer keeps the worker (whose thread reads it) alive
	// with the registry's entry.
	LeftThreads::instance().keep(std::move(left->thread),
				     std::shared_ptr<const std::atomic<bool>>(left, &left->done),
				     "a call on thread " + name +
					     " did not return in time; it is left to finish there and the next call "
					     "gets a new thread");
}

size_t CallThread::callsInProgress()
{
	return inProgress.load();
}

uint64_t CallThread::threadsStarted()
{
	return started.load();
}

uint64_t CallThread::callsAbandoned()
{
	return abandoned.load();
}

} // namespace portal
