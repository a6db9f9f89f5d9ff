// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "portal/device.hpp"
#include "portal/interrupt.hpp"
#include "portal/owned_thread.hpp"

namespace portal {

// Reads the names of devices on a thread of its own, so that a device whose
// lockdown service is slow or silent holds up nothing else. A lookup that has
// no answer within kNameTimeout is given up, and every failed lookup is tried
// again later, the pause doubling from kFirstRetry up to kLongestRetry: a
// device that answers only once the user has trusted the computer is named
// then. One lookup runs at a time, on the namer's thread itself: only a
// usbmuxd that never answers can hold it longer than kNameTimeout (and then
// every lookup waits for the same usbmuxd).
//
// onNamed runs on the namer's thread, after the device's name has been set and
// with no lock of the namer held.
class DeviceNamer {
public:
	using Clock = std::chrono::steady_clock;

	static constexpr std::chrono::milliseconds kFirstRetry{1000};
	static constexpr std::chrono::milliseconds kLongestRetry{30000};

	explicit DeviceNamer(std::function<void(std::shared_ptr<Device>)> onNamed);
	// Stops and joins the namer's thread; a lookup in progress is given up at
	// once (its socket is shut down; a request that usbmuxd has not answered
	// is left to end by itself, on the thread). onNamed is not called once it
	// returns.
	~DeviceNamer();
	DeviceNamer(const DeviceNamer &) = delete;
	DeviceNamer &operator=(const DeviceNamer &) = delete;

	// Looks the device up at once, then again after each failure until it
	// has a name. A device with the same UDID replaces an earlier one.
	void add(std::shared_ptr<Device> device);
	// No further lookup of that UDID; the result of one in progress is dropped.
	void remove(const std::string &udid);

private:
	struct Entry {
		std::shared_ptr<Device> device;
		Clock::time_point due;
		std::chrono::milliseconds retry = kFirstRetry;
	};

	void run();
	// One lookup, given up after kNameTimeout or at stop; the name on
	// success. False when the thread was left meanwhile: run must return at once.
	bool lookUp(const std::string &udid, std::optional<std::string> &name);

	const std::function<void(std::shared_ptr<Device>)> onNamed;
	std::mutex mutex;
	std::condition_variable condition;
	bool stopping = false;                // guarded by mutex
	std::map<std::string, Entry> entries; // guarded by mutex; devices still without a name
	// Shuts the socket of a lookup in progress down at stop. Shared: a
	// lookup that the thread was left to may outlive the namer.
	const std::shared_ptr<Interrupt> stopInterrupt = std::make_shared<Interrupt>();
	OwnedThread thread{"lumavey-namer"};
};

} // namespace portal
