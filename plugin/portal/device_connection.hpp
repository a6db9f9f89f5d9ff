// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "portal/call_thread.hpp"
#include "portal/channel.hpp"
#include "portal/device.hpp"
#include "portal/interrupt.hpp"

namespace portal {

// One stream connection to one TCP port on one device. connect opens it
// through usbmuxd (retrying, paced, for 200 ms) and hands the socket to a new Channel;
// channel reports become the connection's state. Makes no reconnect decision.
//
// Always created with make_shared: every notification hands the delegate a
// strong reference to the connection itself. The owner never runs connect and
// disconnect at the same time.
class DeviceConnection : public Channel::Delegate, public std::enable_shared_from_this<DeviceConnection> {
public:
	enum State {
		Disconnected = 0,  // initial, and after disconnect
		Connecting = 1,    // connect is trying, or the channel has received nothing yet
		Connected = 2,     // the channel completed at least one receive
		ConnectFailed = 3, // no socket within the 200 ms window
		Errored = 4,       // the channel failed
	};

	class Delegate {
	public:
		// On the thread that changed the state, once per actual change.
		virtual void deviceConnectionDidChangeState(std::shared_ptr<DeviceConnection> connection,
							    State state) = 0;
		// On the receive thread with the channel's lock held, once per chunk.
		virtual void deviceConnectionDidReceiveData(std::shared_ptr<DeviceConnection> connection,
							    std::vector<uint8_t> data) = 0;
		virtual ~Delegate() = default;
	};

	static constexpr int kConnectWindowMs = 200;
	// Attempts on one connection are at least this far apart: fewer than ten
	// usbmuxd requests a second, each of which goes over USB to the device,
	// with room for the jitter of their way there. The first one is made at
	// once.
	static constexpr int kAttemptSpacingMs = 110;

	DeviceConnection(std::shared_ptr<Device> device, int port);
	// Releases the channel (which stops its receive thread); no disconnect, no output.
	~DeviceConnection() override;

	void setDelegate(std::shared_ptr<Delegate> delegate);
	State getState() const { return state.load(); }
	// The result of the last usbmuxd_connect call: a socket (1 or more), or
	// a negative errno (-ECONNREFUSED: nothing listens on the port, -ENODEV:
	// no such device); 0 before the first. Set before the state it leads to.
	int getLastConnectResult() const { return lastConnectResult.load(); }

	// Opens the connection and starts a channel, trying for 200 ms at the
	// paced rate. True when no socket came within the window (ConnectFailed)
	// or connecting was cancelled (Disconnected); false otherwise, also when
	// already Connecting. The waits between attempts and for usbmuxd's
	// answer end at cancelConnect.
	bool connect();
	// From any thread: a connect in progress, and every later one until
	// allowConnect, gives up at once and leaves the connection Disconnected;
	// a socket that usbmuxd hands over after that is closed. The thread of
	// usbmuxd_connect calls ends until the next connect.
	void cancelConnect();
	void allowConnect();
	// Closes the channel of a Connected connection, or of a Connecting one
	// whose channel is open and started; then Disconnected. True only when
	// closing the socket failed. Does nothing (false) in other states.
	bool disconnect();
	void setState(State state);

	void channelDidReceiveData(std::vector<uint8_t> data) override;
	void channelDidChangeState(Channel::State state) override;

	const int port;
	const std::shared_ptr<Device> device;

private:
	std::atomic<State> state{Disconnected};
	// Ends connect's waits; set by cancelConnect, cleared by allowConnect.
	Interrupt connectInterrupt;
	// Runs connect's usbmuxd_connect calls.
	CallThread connects{"lumavey-connect"};
	// When the latest usbmuxd_connect was made; touched only by connect.
	std::optional<std::chrono::steady_clock::time_point> lastAttempt;
	// The result of the latest usbmuxd_connect (a socket, or a negative error).
	std::atomic<int> lastConnectResult{0};
	// The channel of the most recent connection, or empty. Touched only by
	// connect, disconnect and the destructor, which the owner serialises.
	std::shared_ptr<Channel> channel;
	// Replaced by setDelegate on the owner's thread while the receive thread
	// may be reading it for a notification.
	mutable std::mutex delegateMutex;
	std::weak_ptr<Delegate> delegate;

	std::shared_ptr<Delegate> lockDelegate() const;
};

} // namespace portal
