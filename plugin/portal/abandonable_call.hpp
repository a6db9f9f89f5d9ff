// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "portal/interrupt.hpp"

namespace portal {

// One library call that may block for longer than its caller may wait, run on
// a thread of its own so that the caller can stop waiting for it. libusbmuxd
// gives no way to interrupt its requests: against a usbmuxd that accepts and
// never answers, usbmuxd_connect waits 5 s and usbmuxd_get_device_list 10 s.
//
// run waits until the call returns, the interrupt fires or the deadline
// passes. In the last two cases it returns at once, empty, and the call goes
// on by itself: when it returns, its result goes to `discard` on that thread
// (or is simply destroyed), so a late socket is closed and a late list freed.
// The call and `discard` must own everything they touch.
//
// The threads that run calls belong to a process-wide registry that joins
// each one once its call has returned, and at exit those still running (a
// call is bounded by the library's own time-outs).
class AbandonableCall {
public:
	using Clock = std::chrono::steady_clock;

	template<typename Result>
	static std::optional<Result> run(std::function<Result()> call, std::function<void(Result &)> discard,
					 Interrupt &interrupt, std::optional<Clock::time_point> deadline = {});

	// Calls that have not returned yet, in this process.
	static size_t callsInProgress();

private:
	// Runs body on a new thread. False when no thread could be made.
	static bool spawn(std::function<void()> body);
};

template<typename Result>
std::optional<Result> AbandonableCall::run(std::function<Result()> call, std::function<void(Result &)> discard,
					   Interrupt &interrupt, std::optional<Clock::time_point> deadline)
{
	// Shared by the caller and the call's thread: whichever is the last to let go frees it.
	struct State {
		std::mutex mutex;
		std::condition_variable condition;
		std::optional<Result> result;
		bool cancelled = false; // the interrupt fired
		bool abandoned = false; // the caller has left
	};
	auto state = std::make_shared<State>();

	if (!interrupt.arm([state] {
		    std::lock_guard lock(state->mutex);
		    state->cancelled = true;
		    state->condition.notify_all();
	    }))
		return std::nullopt;

	const bool spawned = spawn([state, call = std::move(call), discard = std::move(discard)]() mutable {
		Result result = call();
		std::unique_lock lock(state->mutex);
		if (state->abandoned) {
			lock.unlock();
			if (discard)
				discard(result);
			return;
		}
		state->result.emplace(std::move(result));
		state->condition.notify_all();
	});
	if (spawned) {
		std::unique_lock lock(state->mutex);
		auto done = [&] {
			return state->result.has_value() || state->cancelled;
		};
		if (deadline)
			state->condition.wait_until(lock, *deadline, done);
		else
			state->condition.wait(lock, done);
	}
	// Never taken with the state's lock held: the armed action takes the
	// interrupt's lock first, then the state's.
	interrupt.disarm();

	std::lock_guard lock(state->mutex);
	if (state->result)
		return std::move(state->result);
	state->abandoned = true;
	return std::nullopt;
}

} // namespace portal
