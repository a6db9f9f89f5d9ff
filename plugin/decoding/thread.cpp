// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/thread.hpp"

#include "threads/thread_name.hpp"

Thread::Thread(std::string name_) : name(std::move(name_)) {}

Thread::~Thread()
{
	// A derived class has stopped its worker already (it must: run() is gone
	// by now); this only catches a thread object left behind, which its
	// destruction asks to stop and joins.
	thread.reset();
}

void Thread::start()
{
	if (thread)
		return;
	thread = std::make_unique<std::jthread>([this](std::stop_token stop) {
		threads::nameCurrentThread(name);
		run(stop);
	});
	running = true;
}

void Thread::stop()
{
	if (!thread)
		return;
	thread->request_stop();
	if (thread->joinable())
		thread->join();
	thread.reset();
	running = false;
}
