// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <usbmuxd.h>

#include "portal/device.hpp"
#include "portal/device_namer.hpp"
#include "portal/owned_thread.hpp"
#include "portal/device_event_subscription.hpp"

namespace portal {

// Devices by UDID, in byte-wise order of the UDID strings.
using DeviceMap = std::map<std::string, std::shared_ptr<Device>>;

// Keeps the set of iOS devices attached over USB, asking usbmuxd once a second
// on a polling thread of its own (the first time as soon as start has
// returned, and at once when usbmuxd announces that a device was attached or
// detached), and reports devices added, removed, the set changed and its own
// state through four callbacks. Names are read on the namer's thread and may
// arrive after the device was reported: a device that gets its name is
// reported again through an updated notification.
//
// Every callback runs on the polling thread, one at a time, with no lock of
// the manager held; the owner must keep everything they touch alive until the
// destructor has returned.
class DeviceManager {
public:
	enum State {
		Idle = 0,    // the first refresh has not been done
		Polling = 2, // first refresh done, polling thread runs
	};

	using DeviceMap = portal::DeviceMap;

	// For observers: install four callbacks that forward to these operations.
	class Delegate {
	public:
		virtual void deviceManagerDidUpdateDevices(DeviceMap devices) = 0;
		virtual void deviceManagerDidAddDevice(std::shared_ptr<Device> device) = 0;
		virtual void deviceManagerDidRemoveDevice(std::shared_ptr<Device> device) = 0;
		virtual void deviceManagerDidChangeState(State state) = 0;
		virtual ~Delegate() = default;
	};

	DeviceManager();
	// Ends and joins the polling and lookup threads at once: a usbmuxd
	// request or a name lookup in progress is given up, not waited for (the
	// thread making it is left to it). No notification is delivered once it
	// returns.
	~DeviceManager();
	DeviceManager(const DeviceManager &) = delete;
	DeviceManager &operator=(const DeviceManager &) = delete;

	// Assigned by the owner before start; an empty slot is skipped.
	std::function<void(DeviceMap)> onDevicesUpdated;
	std::function<void(std::shared_ptr<Device>)> onDeviceAdded;
	std::function<void(std::shared_ptr<Device>)> onDeviceRemoved;
	std::function<void(State)> onStateChanged;
	// Whether usbmuxd answered the list request: after the first refresh,
	// then whenever that changes. A usbmuxd that cannot be reached lists no
	// device. Same thread and lock as the other callbacks; may stay empty.
	std::function<void(bool reachable)> onUsbmuxdReachable;

	// Starts the polling thread, whose first refresh runs at once, and
	// returns without waiting for it or for usbmuxd. The thread becomes
	// Polling after that first refresh. False (nothing done) when called
	// before.
	bool start();
	State getState() const { return state.load(); }

private:
	// False when the polling thread was left meanwhile: it must return at once.
	bool refreshDevices();
	bool addDevice(usbmuxd_device_info_t info);
	void removeDevice(usbmuxd_device_info_t info);
	void setState(State state);
	void pollLoop();
	// On the namer's thread: have the polling thread report the new name.
	void deviceNamed();
	// A refresh now; usbmuxd's events call it, on the polling thread.
	void requestRefresh();

	std::atomic<State> state{Idle};
	// Touched by the polling thread only.
	DeviceMap devices;
	int usbmuxdReachable = -1; // -1 before the first refresh, then 0 or 1; only refreshes touch it
	std::atomic<bool> shouldStop{false};
	bool started = false; // touched by start only
	// Guards namesChanged and refreshRequested.
	std::mutex mutex;
	bool namesChanged = false;
	// Set by requestRefresh, taken by the polling thread after its wait.
	bool refreshRequested = false;
	// usbmuxd's device events, served by the polling thread between
	// refreshes; its wake ends that wait (for a name, for the destructor).
	DeviceEventSubscription events;
	std::optional<DeviceNamer> namer;
	// Runs pollLoop: usbmuxd's list requests and events included.
	OwnedThread pollThread{"lumavey-poll"};
};

} // namespace portal
