// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace portal {

// Wakes one thread out of its waits from another thread: out of a sleep, and
// out of a blocking call through the action the waiting thread arms for it
// (shutting a socket down, waking a condition). Once interrupted it stays so,
// and refuses to be armed, until reset.
class Interrupt {
public:
	using Clock = std::chrono::steady_clock;

	Interrupt() = default;
	Interrupt(const Interrupt &) = delete;
	Interrupt &operator=(const Interrupt &) = delete;

	// Sets the flag, runs the armed action (if any) and wakes sleepers.
	void interrupt();
	void reset();
	bool isInterrupted() const;

	// Sleeps until the deadline; false when interrupted first (or already).
	bool sleepUntil(Clock::time_point deadline);

	// Keeps action to be run by interrupt() until disarm. The action runs
	// under the interrupt's lock: it must not wait, nor call back into this
	// object. False (nothing kept) when already interrupted: the caller must
	// not start the wait the action would end.
	bool arm(std::function<void()> action);
	// Once it returns, the action is not running and does not run.
	void disarm();

private:
	mutable std::mutex mutex;
	std::condition_variable condition;
	bool interrupted = false;
	std::function<void()> action;
};

} // namespace portal
