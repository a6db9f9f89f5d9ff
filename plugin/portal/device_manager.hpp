#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <usbmuxd.h>

#include "portal/device.hpp"

namespace portal {

// Devices by UDID, in byte-wise order of the UDID strings.
using DeviceMap = std::map<std::string, std::shared_ptr<Device>>;

// Keeps the set of iOS devices attached over USB, asking usbmuxd once at start
// and then once a second on a polling thread of its own, and reports devices
// added, removed, the set changed and its own state through four callbacks.
// After start every callback runs on the polling thread with the manager's
// mutex held; the owner must keep everything they touch alive until the
// destructor has returned.
class DeviceManager {
public:
	enum State {
		Idle = 0,    // start has not run
		Polling = 2, // first refresh done, polling thread exists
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
	// Ends and joins the polling thread; a refresh in progress finishes first.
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

	// Runs the first refresh on the calling thread, becomes Polling and starts
	// the polling thread. False (nothing done) when not Idle.
	bool start();
	State getState() const { return state.load(); }

private:
	void refreshDevices();
	bool addDevice(usbmuxd_device_info_t info);
	void removeDevice(usbmuxd_device_info_t info);
	void setState(State state);
	void pollLoop();

	std::atomic<State> state{Idle};
	DeviceMap devices;
	int usbmuxdReachable = -1; // -1 before the first refresh, then 0 or 1; only refreshes touch it
	std::atomic<bool> shouldStop{false};
	std::condition_variable condition;
	// Held by the polling thread over each refresh.
	std::mutex mutex;
	std::thread pollThread;
};

} // namespace portal
