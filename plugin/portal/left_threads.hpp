// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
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

	// done: set by the thread as its last action.
	void keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> done);

	~LeftThreads();

private:
	LeftThreads() = default;

	struct Entry {
		std::thread thread;
		std::shared_ptr<const std::atomic<bool>> done;
	};

	std::mutex mutex;
	std::list<Entry> entries;
};

} // namespace portal
