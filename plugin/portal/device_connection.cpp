// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_connection.hpp"
#include "portal/usbmuxd_socket.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <usbmuxd.h>

namespace portal {

DeviceConnection::DeviceConnection(std::shared_ptr<Device> device_, int port_) : port(port_), device(std::move(device_))
{
}

DeviceConnection::~DeviceConnection() = default;

void DeviceConnection::setDelegate(std::shared_ptr<Delegate> newDelegate)
{
	std::lock_guard lock(delegateMutex);
	delegate = newDelegate;
}

std::shared_ptr<DeviceConnection::Delegate> DeviceConnection::lockDelegate() const
{
	std::lock_guard lock(delegateMutex);
	return delegate.lock();
}

void DeviceConnection::cancelConnect()
{
	connectInterrupt.interrupt();
	// A connection that is not wanted keeps no idle thread.
	connects.finish();
}

void DeviceConnection::allowConnect()
{
	connectInterrupt.reset();
}

bool DeviceConnection::connect()
{
	if (state == Connecting)
		return false;
	setState(Connecting);

	using Clock = std::chrono::steady_clock;
	const auto windowEnd = Clock::now() + std::chrono::milliseconds(kConnectWindowMs);
	int socket = 0;
	for (;;) {
		// Paced: one attempt per spacing at most, the first one at once.
		// The spacing is shorter than the window, so at least one attempt
		// is made unless connecting was cancelled.
		if (lastAttempt) {
			const auto next = *lastAttempt + std::chrono::milliseconds(kAttemptSpacingMs);
			connectInterrupt.sleepUntil(std::min(next, windowEnd));
		}
		// Cut short by a disconnect: the state after a disconnect.
		if (connectInterrupt.isInterrupted()) {
			setState(Disconnected);
			return true;
		}
		// Read before every attempt: none after the window.
		if (Clock::now() >= windowEnd) {
			setState(ConnectFailed);
			return true;
		}
		lastAttempt = Clock::now();
		// Against a usbmuxd that accepts and never answers the call waits 5 s;
		// a cancel leaves it to finish alone, closing the socket it may get.
		const uint32_t handle = device->handle();
		const auto devicePort = static_cast<unsigned short>(port);
		const std::optional<int> result =
			connects.run<int>([handle, devicePort] { return usbmuxd_connect(handle, devicePort); },
					  [](int &late) {
						  if (late >= 1)
							  UsbmuxdSocket{late}.close();
					  },
					  connectInterrupt);
		if (result)
			lastConnectResult = *result;
		if (result && *result >= 1) {
			socket = *result;
			break;
		}
	}
	// Connected: no idle thread while the stream lasts. The next connect,
	// once this stream has ended, makes one again.
	connects.finish();

	printf("got connection: %d\n", socket);
	fflush(stdout);

	// Owned from here on, whatever fails. Replacing an earlier channel stops
	// its receive thread.
	UsbmuxdSocket opened(socket);
	channel = std::make_shared<Channel>(std::move(opened));
	channel->delegate = weak_from_this();
	channel->start();
	return false;
}

bool DeviceConnection::disconnect()
{
	const State current = state;
	// A Connecting connection with an open channel is closed too, so that a
	// device turned off delivers nothing more.
	if (current != Connected && !(current == Connecting && channel))
		return false;

	bool failed = false;
	if (channel) {
		failed = channel->close();
		// A channel whose socket would not close stays until the next connect.
		if (!failed)
			channel.reset();
	}
	setState(Disconnected);
	return failed;
}

void DeviceConnection::setState(State newState)
{
	if (state.load() == newState)
		return;
	printf("DeviceConnection::setState: %d\n", int(newState));
	fflush(stdout);
	state = newState;
	if (auto observer = lockDelegate())
		observer->deviceConnectionDidChangeState(shared_from_this(), newState);
}

void DeviceConnection::channelDidReceiveData(std::vector<uint8_t> data)
{
	if (auto observer = lockDelegate())
		observer->deviceConnectionDidReceiveData(shared_from_this(), std::move(data));
}

void DeviceConnection::channelDidChangeState(Channel::State channelState)
{
	switch (channelState) {
	case Channel::Idle:
		setState(Disconnected);
		break;
	case Channel::Started:
		break;
	case Channel::Receiving:
		if (state == Connecting)
			setState(Connected);
		break;
	case Channel::Failed:
		setState(Errored);
		break;
	}
}

} // namespace portal
