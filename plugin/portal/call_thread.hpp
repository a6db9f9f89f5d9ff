// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "portal/interrupt.hpp"

namespace portal {

// Runs library calls that may block for longer than their caller may wait on
// one thread that serves its owner call after call, so that the caller can
// stop waiting. libusbmuxd gives no way to interrupt its requests: against a
// usbmuxd that accepts and never answers, usbmuxd_connect waits 5 s and
// usbmuxd_get_device_list 10 s.
//
// run hands the call to the thread and waits until the call returns, the
// interrupt fires or the deadline passes. In the last two cases it returns at
// once, empty, and the call goes on by itself: when it returns, its result
// goes to `discard` on that thread (or is simply destroyed), so a late socket
// is closed and a late list freed. The call and `discard` must own
// everything they touch.
//
// The thread is made by the first call. A call left running this way keeps
// its thread, which ends once the call returns; only then does the next call
// cost a new thread. Every such abandonment is counted and logged. Left
// threads belong to LeftThreads, which joins each one once its call has
// returned, and at exit those still running (a call is bounded by the
// library's own time-outs).
//
// Calls of one owner run one at a time; run is meant for one calling thread
// (a second caller waits for its turn behind the first one's call).
class CallThread {
public:
	using Clock = std::chrono::steady_clock;

	// name: the thread's, at most 15 characters.
	explicit CallThread(std::string name);
	// Ends and joins the thread. Never while a call of run is in progress:
	// run has returned, with the call's result or having left the call.
	~CallThread();
	CallThread(const CallThread &) = delete;
	CallThread &operator=(const CallThread &) = delete;

	template<typename Result>
	std::optional<Result> run(std::function<Result()> call, std::function<void(Result &)> discard,
				  Interrupt &interrupt, std::optional<Clock::time_point> deadline = {});

	// Ends the thread while its owner has no calls to make for a while
	// (waiting for a call of run in progress to return or be left first);
	// the next call makes a new one.
	void finish();

	// Calls that have not returned yet, in this process.
	static size_t callsInProgress();
	// Threads made for calls in this process, and calls that their callers
	// stopped waiting for while they ran.
	static uint64_t threadsStarted();
	static uint64_t callsAbandoned();

private:
	struct Worker;

	// Gives job to the thread, making one when there is none; false when
	// no thread could be made (the job is dropped).
	bool submit(std::function<void()> job);
	// The call did not return in time. When it has not started yet it is
	// dropped; otherwise its thread is left to it and the next call gets a
	// new one.
	void abandon();

	const std::string name;
	std::mutex mutex; // one call at a time
	std::shared_ptr<Worker> worker;
};

template<typename Result>
std::optional<Result> CallThread::run(std::function<Result()> call, std::function<void(Result &)> discard,
				      Interrupt &interrupt, std::optional<Clock::time_point> deadline)
{
	// Shared by the caller and the call's thread: whichever is the last to let go frees it.
	struct State {
		std::mutex mutex;
		std::condition_variable condition;
		std::optional<Result> result;
		bool cancelled = false; // the interrupt fired
		bool abandoned = false; // the caller has left
		bool returned = false;  // the call has returned
	};
	auto state = std::make_shared<State>();

	std::lock_guard turn(mutex);
	if (!interrupt.arm([state] {
		    std::lock_guard lock(state->mutex);
		    state->cancelled = true;
		    state->condition.notify_all();
	    }))
		return std::nullopt;

	const bool submitted = submit([state, call = std::move(call), discard = std::move(discard)]() mutable {
		Result result = call();
		std::unique_lock lock(state->mutex);
		state->returned = true;
		if (state->abandoned) {
			lock.unlock();
			if (discard)
				discard(result);
			return;
		}
		state->result.emplace(std::move(result));
		state->condition.notify_all();
	});
	if (submitted) {
		std::unique_lock lock(state->mutex);
		auto done = [&] {
			return state->returned || state->cancelled;
		};
		if (deadline)
			state->condition.wait_until(lock, *deadline, done);
		else
			state->condition.wait(lock, done);
	}
	// Never taken with the state's lock held: the armed action takes the
	// interrupt's lock first, then the state's.
	interrupt.disarm();

	bool left = false;
	{
		std::lock_guard lock(state->mutex);
		if (state->result)
			return std::move(state->result);
		state->abandoned = true;
		left = submitted && !state->returned;
	}
	if (left)
		abandon();
	return std::nullopt;
}

} // namespace portal
