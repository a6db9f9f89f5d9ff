// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

// Owns one worker thread, named `name`, that runs the derived class's run().
// The derived class must call stop() in its own destructor, before its
// members go away: run() uses them until it returns.
class Thread {
public:
	explicit Thread(std::string name = "lumavey-worker");
	virtual ~Thread();
	Thread(const Thread &) = delete;
	Thread &operator=(const Thread &) = delete;

	// Starts the worker unless one exists. Throws std::system_error when the
	// thread cannot be created; no thread object remains then.
	void start();
	// Asks the worker to stop and joins it; does nothing when none exists.
	// Called on the worker itself it throws std::system_error
	// (resource_deadlock_would_occur) instead of joining.
	void stop();

protected:
	// The worker's body; polls stop and returns once a stop is requested
	// (by stop() or the destructor; each start has a stop of its own).
	virtual void run(std::stop_token stop) = 0;

	const std::string name;
	std::unique_ptr<std::jthread> thread; // none before start() and after stop()
	std::atomic<bool> running{false};     // from the end of start() until the end of stop()
};
