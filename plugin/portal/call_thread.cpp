// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/call_thread.hpp"

#include <atomic>
#include <list>
#include <system_error>
#include <thread>

#include "threads/thread_name.hpp"

namespace portal {

namespace {

// A call still running at exit is given this long to return.
constexpr auto kExitGrace = std::chrono::milliseconds(50);

std::atomic<size_t> inProgress{0};
std::atomic<uint64_t> started{0};
std::atomic<uint64_t> abandoned{0};

std::mutex logMutex;
std::function<void(const std::string &)> &logger()
{
	static std::function<void(const std::string &)> instance;
	return instance;
}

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

namespace {

// Owns every thread that was left to a call that did not return in time.
// Finished ones are joined whenever another one is left; the destructor, at
// exit, joins the rest that return within kExitGrace and lets the others end
// with the process: a call inside libusbmuxd waits up to 10 s for a usbmuxd
// that never answers, and OBS's exit must not. The module is linked so that
// unloading leaves it mapped, so a call that returns late still finds its
// code.
class LeftThreads {
public:
	~LeftThreads()
	{
		std::list<Entry> all;
		{
			std::lock_guard lock(mutex);
			all.swap(entries);
		}
		const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
		for (Entry &entry : all) {
			while (!entry.done->load() && std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			if (entry.done->load())
				entry.thread.join();
			else
				entry.thread.detach();
		}
	}

	void keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> done)
	{
		std::list<Entry> finished;
		{
			std::lock_guard lock(mutex);
			for (auto it = entries.begin(); it != entries.end();) {
				auto next = std::next(it);
				if (it->done->load())
					finished.splice(finished.end(), entries, it);
				it = next;
			}
			entries.push_back({std::move(thread), std::move(done)});
		}
		// A finished thread has only its return left to run.
		for (Entry &entry : finished)
			entry.thread.join();
	}

private:
	struct Entry {
		std::thread thread;
		std::shared_ptr<const std::atomic<bool>> done;
	};

	std::mutex mutex;
	std::list<Entry> entries;
};

LeftThreads &leftThreads()
{
	static LeftThreads instance;
	return instance;
}

} // namespace

CallThread::CallThread(std::string name_) : name(std::move(name_))
{
	// Made now, so that it outlives every owner: their destructors may run
	// at exit.
	leftThreads();
}

CallThread::~CallThread()
{
	if (!worker)
		return;
	worker->stop();
	worker->thread.join();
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

	const uint64_t count = ++abandoned;
	std::shared_ptr<Worker> left = std::move(worker);
	left->stop(); // ends once the call has returned
	// The aliasing pointer keeps the worker (whose thread reads it) alive
	// with the registry's entry.
	leftThreads().keep(std::move(left->thread), std::shared_ptr<const std::atomic<bool>>(left, &left->done));

	std::function<void(const std::string &)> log;
	{
		std::lock_guard lock(logMutex);
		log = logger();
	}
	if (log)
		log("a call on thread " + name + " did not return in time; it is left to finish there and the next " +
		    "call gets a new thread (" + std::to_string(count) + " left in this process)");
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

void CallThread::setLog(std::function<void(const std::string &)> log)
{
	std::lock_guard lock(logMutex);
	logger() = std::move(log);
}

} // namespace portal
