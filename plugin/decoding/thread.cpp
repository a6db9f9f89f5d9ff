// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/thread.hpp"

Thread::~Thread()
{
	// A derived class has stopped its worker already (it must: run() is gone
	// by now); this only catches a thread object left behind.
	if (thread) {
		stopRequested = true;
		if (running && thread->joinable())
			thread->join();
		thread.reset();
	}
}

void Thread::start()
{
	if (thread)
		return;
	stopRequested = false;
	thread = std::make_unique<std::thread>([this] { run(); });
	running = true;
}

void Thread::stop()
{
	if (!thread)
		return;
	stopRequested = true;
	if (thread->joinable())
		thread->join();
	thread.reset();
	running = false;
}
