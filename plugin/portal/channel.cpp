// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/channel.hpp"
#include "threads/thread_name.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <usbmuxd.h>

namespace portal {

Channel::Channel(int socket_) : Channel(UsbmuxdSocket(socket_)) {}

Channel::Channel(UsbmuxdSocket socket_) : socket(socket_.get()), ownedSocket(std::move(socket_))
{
	// The socket is owned from here on: should the buffer below not be
	// had, its owner closes it as the constructor throws.
	// Allocated once and never written here: only the received count is
	// read, and pages never received into are never touched.
	receiveBuffer.reset(PageAllocator<uint8_t>().allocate(kReceiveBufferSize));
	setState(Idle);
}

Channel::~Channel()
{
	running = false;
	if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
		// The last reference was dropped on the receive thread, at the end of
		// a notification: the loop sees its weak reference expire and leaves
		// without touching this object again.
		thread.detach();
	} else {
		stop();
	}
	closeSocket();
}

bool Channel::start()
{
	if (state == Receiving)
		return false;
	if (thread.joinable())
		return false; // one receive thread per channel, ever
	running = true;
	setState(Started);
	// The loop's first step waits for this lock, so the receive thread never
	// looks at `thread` (in close or the destructor) before it is assigned.
	std::lock_guard<std::mutex> lock(mutex);
	thread = std::thread([this] {
		threads::nameCurrentThread("lumavey-recv");
		run();
	});
	return true;
}

bool Channel::close()
{
	running = false;
	if (std::this_thread::get_id() != thread.get_id())
		stop();
	return closeSocket();
}

void Channel::stop()
{
	running = false;
	if (!thread.joinable())
		return;
	if (thread.get_id() == std::this_thread::get_id())
		return; // the loop ends after the step in progress
	// A receive call in progress returns at once on a socket shut down,
	// instead of waiting out its time-out; the loop then sees running
	// cleared and leaves without a state change.
	interruptReceive();
	// Wait for the step in progress (a receive call and its delivery), then
	// join without the lock: the loop takes it at the top of every iteration.
	{
		std::lock_guard<std::mutex> lock(mutex);
	}
	thread.join();
}

void Channel::interruptReceive()
{
	// Under the same lock as the close: never a shutdown of a descriptor
	// number that an unrelated file has taken over since.
	std::lock_guard<std::mutex> lock(socketMutex);
	ownedSocket.shutdown();
}

void Channel::setState(State newState)
{
	if (state.load() == newState)
		return;
	state = newState;
	if (auto observer = delegate.lock())
		observer->channelDidChangeState(newState);
}

bool Channel::closeSocket()
{
	// Whoever gets here first closes the descriptor; it may be reused by an
	// unrelated file the moment it is closed.
	std::lock_guard<std::mutex> lock(socketMutex);
	return ownedSocket.close();
}

void Channel::run()
{
	// Lives on this thread's stack, so it stays valid after the channel is
	// gone. A strong reference is taken only around notifications.
	const std::weak_ptr<Channel> weakSelf = weak_from_this();

	while (running) {
		std::shared_ptr<Channel> self;
		bool failed = false;
		{
			std::unique_lock<std::mutex> lock(mutex);
			if (!running || state == Failed)
				break;

			uint32_t received = 0;
			const int result =
				usbmuxd_recv_timeout(socket, reinterpret_cast<char *>(receiveBuffer.get()),
						     uint32_t(kReceiveBufferSize), &received, kReceiveTimeoutMs);
			if (result == 0) {
				// Empty while the channel is being destroyed on another thread,
				// which waits for this step: then nothing is delivered.
				self = weakSelf.lock();
				if (self) {
					if (state == Started)
						setState(Receiving);
					if (received > 0) {
						if (auto observer = delegate.lock())
							observer->channelDidReceiveData(std::vector<uint8_t>(
								receiveBuffer.get(), receiveBuffer.get() + received));
					}
				}
			} else if (result == -ETIMEDOUT) {
				fputs("Timed out\n", stdout);
				fflush(stdout);
			} else if (running) {
				failed = true;
			} else {
				// The socket was shut down by stop: not a failure.
				break;
			}
		}

		if (failed) {
			self = weakSelf.lock();
			close();
			setState(Failed);
		}

		// Dropping the last reference here destroys the channel on this
		// thread; its destructor detaches the thread.
		self.reset();
		if (weakSelf.expired())
			return;
	}
}

} // namespace portal
