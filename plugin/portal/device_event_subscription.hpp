// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portal/unique_fd.hpp"

namespace portal {

// A Listen connection of our own to usbmuxd: the daemon tells it at once when
// a device is attached or detached. A thread of its own keeps the connection
// up: while the daemon's socket is absent it tries again every 50 ms (such an
// attempt reaches no daemon); a daemon that refuses Listen, or drops it within
// a second, is asked again a second later. Nothing is ever polled: once Listen
// is accepted the thread only reads what the daemon sends.
//
// libusbmuxd's own event API is not used: its monitor thread waits for a
// daemon that went away by watching /var/run only, so a daemon elsewhere
// (USBMUXD_SOCKET_ADDRESS) that comes back is never noticed; and a daemon that
// accepts the connection but drops Listen makes it retry without pause,
// thousands of requests a second, until the process aborts.
//
// onEvent runs on the subscription's thread; it must return soon and must not
// destroy the subscription. The destructor wakes the thread at once (whatever
// it waits for) and joins it: no event is delivered after it returns.
class DeviceEventSubscription {
public:
	enum Event {
		Listening, // Listen accepted: the daemon is there (again); devices may have changed
		Attached,  // a device was attached (also sent for each present device once Listening)
		Detached,  // a device was detached
		Lost,      // the connection to the daemon ended: the daemon went away
	};

	static constexpr auto kAbsentRetry = std::chrono::milliseconds(50);
	static constexpr auto kRefusedRetry = std::chrono::seconds(1);
	static constexpr auto kReplyTimeout = std::chrono::seconds(2);

	// Starts the thread, which connects at once.
	explicit DeviceEventSubscription(std::function<void(Event)> onEvent);
	~DeviceEventSubscription();
	DeviceEventSubscription(const DeviceEventSubscription &) = delete;
	DeviceEventSubscription &operator=(const DeviceEventSubscription &) = delete;

	// Whether Listen is accepted and the connection open now.
	bool isListening() const { return listening.load(); }

private:
	enum class Wait { Ready, TimedOut, Stopped };

	void run();
	// One connection: connects, asks Listen, reports events until it ends.
	// How long to wait before the next attempt.
	std::chrono::milliseconds listenOnce();
	// Waits for fd to be ready for events (fd -1: only for the deadline or the stop).
	Wait waitFor(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);
	Wait sleepFor(std::chrono::milliseconds pause);
	bool sendAll(int fd, const std::vector<uint8_t> &bytes, std::chrono::steady_clock::time_point deadline);
	// Reads one daemon message's plist body; empty on failure or stop.
	std::optional<std::vector<uint8_t>> readMessage(int fd,
							std::optional<std::chrono::steady_clock::time_point> deadline);

	const std::function<void(Event)> onEvent;
	std::atomic<bool> listening{false};
	std::atomic<bool> stopping{false};
	// An eventfd, written once by the destructor to wake every wait of the thread.
	UniqueFd wake;
	std::thread thread;
};

} // namespace portal
