// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "portal/page_allocator.hpp"
#include "portal/usbmuxd_socket.hpp"

namespace portal {

// The receive side of one open usbmuxd connection: one receive thread reads
// whatever the device sends and hands each chunk, exactly as received, to the
// delegate. Never sends anything; serves one socket once.
//
// Always created with make_shared and owned through shared pointers (by its
// device connection). The receive thread holds a strong reference only while
// it notifies the delegate, so when the last reference is dropped somewhere in
// that notification chain the channel is destroyed on its own receive thread:
// the destructor then detaches the thread instead of joining it, and the loop
// leaves without touching the channel again.
class Channel : public std::enable_shared_from_this<Channel> {
public:
	enum State {
		Idle = 0,      // constructed, receive thread not started
		Started = 1,   // receive thread running, no receive succeeded yet
		Receiving = 2, // at least one receive succeeded
		Failed = 3,    // a receive failed other than by time-out; socket closed, loop ends
	};

	class Delegate {
	public:
		// On the receive thread with the channel's mutex held; exactly the
		// bytes of one receive call (at least one byte).
		virtual void channelDidReceiveData(std::vector<uint8_t> data) = 0;
		// On the thread that changed the state, once per actual change.
		virtual void channelDidChangeState(State state) = 0;
		virtual ~Delegate() = default;
	};

	static constexpr size_t kReceiveBufferSize = 262144;
	// Bounds a receive call of a silent device; stop does not wait it out.
	static constexpr unsigned kReceiveTimeoutMs = 1000;

	// Takes ownership of the usbmuxd socket descriptor.
	explicit Channel(int socket);
	explicit Channel(UsbmuxdSocket socket);
	// Stops and joins the receive thread (detaches it when run on that
	// thread) and closes the socket if close never did.
	~Channel();
	Channel(const Channel &) = delete;
	Channel &operator=(const Channel &) = delete;

	// Starts the receive thread; false (and nothing started) when Receiving or
	// when a receive thread was started before.
	bool start();
	// Stops receiving and closes the socket, joining the receive thread first
	// unless called on it. True only when this call closed the socket and
	// usbmuxd_disconnect failed; a socket already closed (by the receive
	// thread after a failure, or an earlier close) gives false.
	bool close();
	// Clears running, shuts the socket down so that a receive call in
	// progress returns at once, waits for the step in progress (its delivery)
	// and joins the receive thread. On the receive thread itself it only
	// clears running.
	void stop();
	void setState(State state);
	State getState() const { return state.load(); }
	// The receive loop, body of the receive thread.
	void run();

	// The descriptor number, for the receive calls; ownedSocket owns it.
	const int socket;
	// Observer, held weakly; assigned by the creator before start.
	std::weak_ptr<Delegate> delegate;

private:
	// Closes the socket if it is still open; true when usbmuxd_disconnect failed.
	bool closeSocket();
	// Shuts the socket down if it is still open: a blocked receive returns.
	void interruptReceive();

	std::atomic<State> state{Idle};
	std::atomic<bool> running{false};
	// Guards ownedSocket, and with it every use of the descriptor from
	// outside the receive call: shutdown and close.
	std::mutex socketMutex;
	UsbmuxdSocket ownedSocket; // empty once closed
	// Held by the receive thread over each receive-and-deliver step.
	std::mutex mutex;
	std::thread thread;
	// Kept for the channel's life; only the receive thread touches it. Pages
	// of its own (PageAllocator): a block that lives as long as the
	// connection would otherwise pin a stretch of a malloc arena.
	struct ReceiveBufferDeleter {
		void operator()(uint8_t *p) const noexcept
		{
			PageAllocator<uint8_t>().deallocate(p, kReceiveBufferSize);
		}
	};
	std::unique_ptr<uint8_t[], ReceiveBufferDeleter> receiveBuffer;
};

} // namespace portal
