// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_manager.hpp"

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

DeviceManager::DeviceManager() : events([this](DeviceEventSubscription::Event) { requestRefresh(); }) {}

DeviceManager::~DeviceManager()
{
	{
		std::lock_guard lock(mutex);
		shouldStop = true;
	}
	events.wake();
	// A list request in progress is not waited for.
	pollThread.stop();
	// After the polling thread: a name that arrives now is reported by nobody.
	namer.reset();
}

bool DeviceManager::start()
{
	if (started)
		return false;
	started = true;
	namer.emplace([this](std::shared_ptr<Device>) { deviceNamed(); });
	pollThread.start([this] { pollLoop(); });
	return true;
}

void DeviceManager::pollLoop()
{
	while (!shouldStop) {
		if (!refreshDevices())
			return; // left: this manager may be gone
		if (shouldStop)
			return;
		setState(Polling);

		// The period counts from the end of the refresh. Between refreshes
		// the thread serves usbmuxd's events: every device event, and
		// usbmuxd coming back, refreshes at once; the once-a-second poll goes
		// on whatever the subscription does. Names that arrive meanwhile are
		// reported at once, without a refresh.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
		for (;;) {
			events.serveUntil(deadline);
			bool named = false;
			{
				std::lock_guard lock(mutex);
				if (shouldStop)
					return;
				if (refreshRequested) {
					// usbmuxd announced a device attached or detached. A
					// name that came meanwhile is reported after the refresh.
					refreshRequested = false;
					break;
				}
				named = namesChanged;
				namesChanged = false;
			}
			if (named && onDevicesUpdated)
				onDevicesUpdated(devices);
			if (std::chrono::steady_clock::now() >= deadline)
				break;
		}
	}
}

void DeviceManager::requestRefresh()
{
	// On the polling thread, inside serveUntil, which returns after it.
	std::lock_guard lock(mutex);
	refreshRequested = true;
}

void DeviceManager::deviceNamed()
{
	{
		std::lock_guard lock(mutex);
		namesChanged = true;
	}
	events.wake();
}

bool DeviceManager::refreshDevices()
{
	// Against a usbmuxd that accepts and never answers this takes 10 s; the
	// destructor does not wait for it.
	std::optional<DeviceList> list = pollThread.call<DeviceList>([] {
		usbmuxd_device_info_t *records = nullptr;
		const int count = usbmuxd_get_device_list(&records);
		return DeviceList(count, count >= 0 ? records : nullptr);
	});
	if (!list)
		return false; // stopping, perhaps left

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
	return true;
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
