// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_manager.hpp"
#include "threads/thread_name.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

namespace portal {

namespace {

std::string udidOf(const usbmuxd_device_info_t &info)
{
	return std::string(info.udid, strnlen(info.udid, sizeof(info.udid)));
}

// usbmuxd's device list, freed with the owner.
struct DeviceList {
	DeviceList(int count_, usbmuxd_device_info_t *records_) : count(count_), records(records_) {}
	DeviceList(DeviceList &&other) noexcept : count(other.count), records(other.records)
	{
		other.records = nullptr;
	}
	DeviceList(const DeviceList &) = delete;
	DeviceList &operator=(const DeviceList &) = delete;
	DeviceList &operator=(DeviceList &&) = delete;
	~DeviceList()
	{
		if (records)
			usbmuxd_device_list_free(&records);
	}

	int count;                      // records, or negative when usbmuxd could not be asked
	usbmuxd_device_info_t *records; // may be null when count <= 0
};

} // namespace

DeviceManager::DeviceManager() = default;

DeviceManager::~DeviceManager()
{
	{
		std::lock_guard lock(mutex);
		shouldStop = true;
	}
	condition.notify_all();
	stopInterrupt.interrupt();
	// Its thread calls requestRefresh: joined before the polling thread.
	events.reset();
	if (pollThread.joinable())
		pollThread.join();
	// After the polling thread: a name that arrives now is reported by nobody.
	namer.reset();
}

bool DeviceManager::start()
{
	if (started)
		return false;
	started = true;
	namer.emplace([this](std::shared_ptr<Device>) { deviceNamed(); });
	pollThread = std::thread([this] {
		threads::nameCurrentThread("lumavey-poll");
		pollLoop();
	});
	// Every device event, and usbmuxd coming back, refreshes at once; the
	// once-a-second poll goes on whatever the subscription does.
	events =
		std::make_unique<DeviceEventSubscription>([this](DeviceEventSubscription::Event) { requestRefresh(); });
	return true;
}

void DeviceManager::pollLoop()
{
	while (!shouldStop) {
		refreshDevices();
		if (shouldStop)
			return;
		setState(Polling);

		// The period counts from the end of the refresh. Names that arrive
		// meanwhile are reported at once, without a refresh.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
		for (;;) {
			{
				std::unique_lock lock(mutex);
				if (!condition.wait_until(lock, deadline, [this] {
					    return shouldStop || namesChanged || refreshRequested;
				    }))
					break;
				if (shouldStop)
					return;
				if (refreshRequested) {
					// usbmuxd announced a device attached or detached. A
					// name that came meanwhile is reported after the refresh.
					refreshRequested = false;
					break;
				}
				namesChanged = false;
			}
			if (onDevicesUpdated)
				onDevicesUpdated(devices);
		}
	}
}

void DeviceManager::requestRefresh()
{
	{
		// Under the mutex, so that the request cannot fall between the
		// polling thread's test and its wait.
		std::lock_guard lock(mutex);
		refreshRequested = true;
	}
	condition.notify_all();
}

void DeviceManager::deviceNamed()
{
	{
		std::lock_guard lock(mutex);
		namesChanged = true;
	}
	condition.notify_all();
}

void DeviceManager::refreshDevices()
{
	// Against a usbmuxd that accepts and never answers this takes 10 s; the
	// destructor does not wait for it.
	std::optional<DeviceList> list = listCalls.run<DeviceList>(
		[] {
			usbmuxd_device_info_t *records = nullptr;
			const int count = usbmuxd_get_device_list(&records);
			return DeviceList(count, count >= 0 ? records : nullptr);
		},
		{}, stopInterrupt);
	if (!list)
		return; // stopping

	std::set<std::string> present;
	bool changed = false;
	for (int i = 0; i < list->count; i++) {
		if (addDevice(list->records[i]))
			changed = true;
		present.insert(udidOf(list->records[i]));
	}

	const DeviceMap known = devices;
	for (const auto &[udid, device] : known) {
		if (present.count(udid) == 0) {
			removeDevice(device->getInfo());
			changed = true;
		}
	}

	if (changed && onDevicesUpdated)
		onDevicesUpdated(devices);

	const int reachable = list->count >= 0 ? 1 : 0;
	if (reachable != usbmuxdReachable) {
		usbmuxdReachable = reachable;
		if (onUsbmuxdReachable)
			onUsbmuxdReachable(reachable == 1);
	}
}

bool DeviceManager::addDevice(usbmuxd_device_info_t info)
{
	if (info.conn_type == CONNECTION_TYPE_NETWORK)
		return false;

	const std::string udid = udidOf(info);
	if (auto known = devices.find(udid); known != devices.end()) {
		known->second->updateInfo(info);
		return false;
	}

	auto device = std::make_shared<Device>(info);
	devices.emplace(udid, device);

	// Reported at once, by its UDID; the name follows when the lookup has it.
	if (onDeviceAdded)
		onDeviceAdded(device);
	namer->add(device);
	return true;
}

void DeviceManager::removeDevice(usbmuxd_device_info_t info)
{
	auto entry = devices.find(udidOf(info));
	if (entry == devices.end())
		return;
	std::shared_ptr<Device> device = entry->second;
	devices.erase(entry);
	namer->remove(device->udid());
	if (onDeviceRemoved)
		onDeviceRemoved(device);
}

void DeviceManager::setState(State newState)
{
	if (state.load() == newState)
		return;
	state = newState;
	if (onStateChanged)
		onStateChanged(newState);
}

} // namespace portal
