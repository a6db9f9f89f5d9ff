// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/abandonable_call.hpp"

#include <atomic>
#include <chrono>
#include <list>
#include <system_error>
#include <thread>

namespace portal {

namespace {

// A call still running at exit is given this long to return.
constexpr auto kExitGrace = std::chrono::milliseconds(50);

// Owns every thread that runs a call. Finished ones are joined whenever a new
// one is made; the destructor, at exit, joins the rest that return within
// kExitGrace and lets the others end with the process: a call inside
// libusbmuxd waits up to 10 s for a usbmuxd that never answers, and OBS's
// exit must not. The module is linked so that unloading leaves it mapped,
// so a call that returns late still finds its code.
class CallThreads {
public:
	~CallThreads()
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

	bool spawn(std::function<void()> body)
	{
		auto done = std::make_shared<std::atomic<bool>>(false);
		std::list<Entry> finished;
		std::lock_guard lock(mutex);
		for (auto it = entries.begin(); it != entries.end();) {
			auto next = std::next(it);
			if (it->done->load())
				finished.splice(finished.end(), entries, it);
			it = next;
		}
		try {
			entries.push_back({std::thread([body = std::move(body), done] {
						   body();
						   done->store(true);
					   }),
					   done});
		} catch (const std::system_error &) {
			reap(finished);
			return false;
		}
		reap(finished);
		return true;
	}

	size_t running()
	{
		std::lock_guard lock(mutex);
		size_t n = 0;
		for (const Entry &entry : entries)
			n += entry.done->load() ? 0 : 1;
		return n;
	}

private:
	struct Entry {
		std::thread thread;
		std::shared_ptr<std::atomic<bool>> done;
	};

	// A finished thread has only its return left to run.
	static void reap(std::list<Entry> &finished)
	{
		for (Entry &entry : finished)
			entry.thread.join();
	}

	std::mutex mutex;
	std::list<Entry> entries;
};

CallThreads &registry()
{
	static CallThreads instance;
	return instance;
}

} // namespace

bool AbandonableCall::spawn(std::function<void()> body)
{
	return registry().spawn(std::move(body));
}

size_t AbandonableCall::callsInProgress()
{
	return registry().running();
}

} // namespace portal
