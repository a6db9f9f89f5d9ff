// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/owned_thread.hpp"

#include "portal/left_threads.hpp"
#include "threads/thread_name.hpp"

namespace portal {

OwnedThread::OwnedThread(std::string name_) : name(std::move(name_))
{
	// Made now, so that it outlives every owner: their destructors may run
	// at exit.
	LeftThreads::instance();
}

OwnedThread::~OwnedThread()
{
	stop();
}

void OwnedThread::start(std::function<void()> body)
{
	thread = std::thread([state = shared, threadName = name, body = std::move(body)] {
		threads::nameCurrentThread(threadName);
		body();
		state->done = true;
	});
}

void OwnedThread::stop()
{
	if (!thread.joinable())
		return;
	bool leave = false;
	{
		std::lock_guard lock(shared->mutex);
		shared->stopping = true;
		leave = shared->inCall;
		shared->left = leave;
	}
	if (leave)
		LeftThreads::instance().keep(std::move(thread),
					     std::shared_ptr<const std::atomic<bool>>(shared, &shared->done),
					     "thread " + name +
						     " is left to a library call that did not return by its "
						     "owner's end");
	else
		thread.join();
}

} // namespace portal
