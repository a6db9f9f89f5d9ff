// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <memory>
#include <thread>

// Owns one worker thread that runs the derived class's run(). The derived
// class must call stop() in its own destructor, before its members go away:
// run() uses them until it returns.
class Thread {
public:
	Thread() = default;
	virtual ~Thread();
	Thread(const Thread &) = delete;
	Thread &operator=(const Thread &) = delete;

	// Starts the worker unless one exists. Throws std::system_error when the
	// thread cannot be created; no thread object remains then.
	void start();
	// Sets stopRequested and joins the worker; does nothing when none exists.
	// Called on the worker itself it throws std::system_error
	// (resource_deadlock_would_occur) instead of joining.
	void stop();

protected:
	// The worker's body; polls stopRequested and returns once it is set.
	virtual void run() = 0;

	std::unique_ptr<std::thread> thread;    // none before start() and after stop()
	std::atomic<bool> running{false};       // from the end of start() until the end of stop()
	std::atomic<bool> stopRequested{false}; // cleared by start(), set by stop() and the destructor
};
