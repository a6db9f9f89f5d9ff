// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace portal {

// The one thread of an owner that runs the owner's loop and makes the
// loop's blocking library calls itself (through call), so that they need no
// thread of their own. The owner ends the loop's own waits by its own means
// before stop; a library call that nothing can cut short is not waited for:
// stop leaves the thread to it (in LeftThreads) and returns at once.
//
// The loop learns that it was left when call returns empty: it must then
// return at once, touching nothing of its owner (nor this object) any more.
class OwnedThread {
public:
	// name: the thread's, at most 15 characters.
	explicit OwnedThread(std::string name);
	// stop().
	~OwnedThread();
	OwnedThread(const OwnedThread &) = delete;
	OwnedThread &operator=(const OwnedThread &) = delete;

	// Starts the thread running body. Throws std::system_error when it
	// cannot be made.
	void start(std::function<void()> body);
	bool started() const { return thread.joinable(); }

	// On the thread: runs the library call and returns its result; empty,
	// without calling, once stop has begun, and empty when stop left the
	// thread while the call ran (its result then goes to discard, or is
	// destroyed). The call and discard must own everything they touch.
	template<typename Result>
	std::optional<Result> call(const std::function<Result()> &call,
				   const std::function<void(Result &)> &discard = {});

	// Joins the thread, or leaves it when it is inside call. Not on the
	// thread itself.
	void stop();

private:
	// Shared with the thread, which may outlive this object.
	struct Shared {
		std::mutex mutex;
		bool stopping = false; // no call starts any more
		bool inCall = false;
		bool left = false;
		std::atomic<bool> done{false};
	};

	const std::string name;
	const std::shared_ptr<Shared> shared = std::make_shared<Shared>();
	std::thread thread;
};

template<typename Result>
std::optional<Result> OwnedThread::call(const std::function<Result()> &call,
					const std::function<void(Result &)> &discard)
{
	// Once left, this object may be gone: only these locals are used then.
	const std::shared_ptr<Shared> state = shared;
	{
		std::lock_guard lock(state->mutex);
		if (state->stopping)
			return std::nullopt;
		state->inCall = true;
	}
	Result result = call();
	{
		std::lock_guard lock(state->mutex);
		state->inCall = false;
		if (!state->left)
			return result;
	}
	if (discard)
		discard(result);
	return std::nullopt;
}

} // namespace portal
