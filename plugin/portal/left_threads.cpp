// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/left_threads.hpp"

#include <chrono>
#include <string>

namespace portal {

namespace {

// A call still running at exit is given this long to return.
constexpr auto kExitGrace = std::chrono::milliseconds(50);

} // namespace

LeftThreads &LeftThreads::instance()
{
	static LeftThreads registry;
	return registry;
}

LeftThreads::~LeftThreads()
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

void LeftThreads::setLog(std::function<void(const std::string &)> log_)
{
	std::lock_guard lock(mutex);
	log = std::move(log_);
}

void LeftThreads::keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> done, const std::string &why)
{
	const uint64_t number = ++kept;
	std::list<Entry> finished;
	std::function<void(const std::string &)> writer;
	{
		std::lock_guard lock(mutex);
		for (auto it = entries.begin(); it != entries.end();) {
			auto next = std::next(it);
			if (it->done->load())
				finished.splice(finished.end(), entries, it);
			it = next;
		}
		entries.push_back({std::move(thread), std::move(done)});
		writer = log;
	}
	if (writer)
		writer(why + " (" + std::to_string(number) + " left in this process)");
	// A finished thread has only its return left to run.
	for (Entry &entry : finished)
		entry.thread.join();
}

} // namespace portal
