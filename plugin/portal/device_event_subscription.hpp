// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "portal/unique_fd.hpp"

namespace portal {

// A Listen connection of our own to usbmuxd: the daemon tells it at once when
// a device is attached or detached. It has no thread: its owner's thread
// serves it (serveUntil) while it would otherwise wait, and the connection is
// kept up there: while the daemon's socket is absent it is tried again every
// 50 ms (such an attempt reaches no daemon); a daemon that refuses Listen, or
// drops it within a second, is asked again a second later. Nothing is ever
// polled: once Listen is accepted only what the daemon sends is read.
//
// libusbmuxd's own event API is not used: its monitor thread waits for a
// daemon that went away by watching /var/run only, so a daemon elsewhere
// (USBMUXD_SOCKET_ADDRESS) that comes back is never noticed; and a daemon that
// accepts the connection but drops Listen makes it retry without pause,
// thousands of requests a second, until the process aborts.
//
// onEvent runs inside serveUntil, on the owner's thread.
class DeviceEventSubscription {
public:
	using Clock = std::chrono::steady_clock;

	enum Event {
		Listening, // Listen accepted: the daemon is there (again); devices may have changed
		Attached,  // a device was attached (also sent for each present device once Listening)
		Detached,  // a device was detached
		Lost,      // the connection to the daemon ended: the daemon went away
	};

	static constexpr auto kAbsentRetry = std::chrono::milliseconds(50);
	static constexpr auto kRefusedRetry = std::chrono::seconds(1);
	static constexpr auto kReplyTimeout = std::chrono::seconds(2);

	// Connects at the first serveUntil.
	explicit DeviceEventSubscription(std::function<void(Event)> onEvent);
	// Closes the connection.
	~DeviceEventSubscription();
	DeviceEventSubscription(const DeviceEventSubscription &) = delete;
	DeviceEventSubscription &operator=(const DeviceEventSubscription &) = delete;

	// On the owner's thread: keeps the connection and reports what the
	// daemon says, until `until`, a wake, or the report of an event,
	// whichever comes first. Asking for Listen may take it past `until`
	// (kReplyTimeout at most, unless woken).
	void serveUntil(Clock::time_point until);
	// From any thread: the serveUntil in progress, or else the next one,
	// returns at once, whatever it waits for.
	void wake();

	// Whether Listen is accepted and the connection open now.
	bool isListening() const { return listening.load(); }

private:
	enum class Wait { Ready, TimedOut, Woken };

	// Connects, asks Listen and reads its answer. Ready: Listening (and
	// reported); otherwise retryAt says when to try again.
	Wait listenOnce();
	// Reads what the daemon sent and reports its events (reported: one at
	// least). False when the connection ended or the daemon spoke nonsense.
	bool readEvents(bool &reported);
	// Waits for fd to be ready for events (fd -1: only for the deadline or a wake).
	Wait waitFor(int fd, short events, std::optional<Clock::time_point> deadline);
	bool sendAll(int fd, const std::vector<uint8_t> &bytes, Clock::time_point deadline);
	// Reads one daemon message's plist body; empty on failure or a wake.
	std::optional<std::vector<uint8_t>> readMessage(int fd, Clock::time_point deadline);

	const std::function<void(Event)> onEvent;
	std::atomic<bool> listening{false};
	// An eventfd that wake writes to; every wait of serveUntil watches it.
	UniqueFd wakeFd;
	// The rest belongs to the thread in serveUntil.
	UniqueFd connection;           // Listening, or none
	Clock::time_point since;       // when Listen was accepted
	Clock::time_point retryAt;     // no attempt to connect before
	std::vector<uint8_t> received; // bytes of a message still incomplete
	bool woken = false;            // the last failed wait was a wake
};

} // namespace portal
