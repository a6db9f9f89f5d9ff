// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs the steps that any thread posts, one at a time and in the order they
// were posted, on one thread of its own. post never waits for a step: the
// thread that asks goes on at once, and only the queue's thread acts.
//
// A step posted with a kind other than 0 supersedes the steps of that kind
// still pending: they are dropped and the new one goes to the end.
//
// A recurring step (every) runs on the same thread between the posted ones,
// once a period: a step in progress delays it, a stream of posted steps
// does not starve it.
class StepQueue {
public:
	using Step = std::function<void()>;

	StepQueue() = default;
	// stop().
	~StepQueue();
	StepQueue(const StepQueue &) = delete;
	StepQueue &operator=(const StepQueue &) = delete;

	// Before start: runs step on the queue's thread every period, the first
	// time one period after start.
	void every(std::chrono::milliseconds period, Step step);
	// Starts the thread. Throws std::system_error when it cannot be made.
	void start();
	// False (the step is dropped) once stopped.
	bool post(Step step, int kind = 0);
	// Refuses further steps, drops the pending ones, waits for the step in
	// progress and joins the thread. Not on the queue's own thread.
	void stop();

private:
	struct Entry {
		Step step;
		int kind;
	};

	void run();

	std::mutex mutex;
	std::condition_variable condition;
	std::deque<Entry> pending; // guarded by mutex
	bool stopped = false;      // guarded by mutex
	std::chrono::milliseconds period{0};
	Step recurring; // set before start, then the thread's
	std::thread thread;
};
