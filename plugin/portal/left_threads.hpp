// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace portal {

// Owns every thread that its owner left to a library call that did not
// return in time. Finished ones are joined whenever another one is left; at
// exit, the rest that return within a short grace are joined and the others
// end with the process: a call inside libusbmuxd waits up to 10 s for a
// usbmuxd that never answers, and OBS's exit must not. The module is linked
// so that unloading leaves it mapped, so a call that returns late still
// finds its code.
class LeftThreads {
public:
	// The process's registry; made by the first owner that may leave one.
	static LeftThreads &instance();

	// done: set by the thread as its last action. why goes to the log.
	void keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> done, const std::string &why);
	// Threads left so far in this process.
	uint64_t count() const { return kept.load(); }

	// Where the line about a left thread goes (the module's log). Empty:
	// nowhere. Set at load, before any thread is left.
	void setLog(std::function<void(const std::string &)> log);

	~LeftThreads();

private:
	LeftThreads() = default;

	struct Entry {
		std::thread thread;
		std::shared_ptr<const std::atomic<bool>> done;
	};

	std::mutex mutex;
	std::list<Entry> entries;
	std::function<void(const std::string &)> log; // guarded by mutex
	std::atomic<uint64_t> kept{0};
};

} // namespace portal
