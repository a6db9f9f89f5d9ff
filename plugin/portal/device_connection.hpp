#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "portal/channel.hpp"
#include "portal/device.hpp"

namespace portal {

// One stream connection to one TCP port on one device. connect opens it
// through usbmuxd (retrying for 200 ms) and hands the socket to a new Channel;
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

	DeviceConnection(std::shared_ptr<Device> device, int port);
	// Releases the channel (which stops its receive thread); no disconnect, no output.
	~DeviceConnection() override;

	void setDelegate(std::shared_ptr<Delegate> delegate);
	State getState() const { return state.load(); }
	// The result of the last usbmuxd_connect call: a socket (1 or more), or
	// a negative errno (-ECONNREFUSED: nothing listens on the port, -ENODEV:
	// no such device); 0 before the first. Set before the state it leads to.
	int getLastConnectResult() const { return lastConnectResult.load(); }

	// Opens the connection and starts a channel. True only when the 200 ms
	// window ran out; false otherwise, also when already Connecting.
	bool connect();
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
