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

} // namespace

DeviceManager::DeviceManager() = default;

DeviceManager::~DeviceManager()
{
	shouldStop = true;
	condition.notify_all();
	if (pollThread.joinable())
		pollThread.join();
}

bool DeviceManager::start()
{
	if (state != Idle)
		return false;
	// No polling thread yet, so the mutex is not needed.
	refreshDevices();
	setState(Polling);
	pollThread = std::thread([this] { pollLoop(); });
	return true;
}

void DeviceManager::pollLoop()
{
	while (!shouldStop) {
		std::unique_lock<std::mutex> lock(mutex);
		refreshDevices();
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
		// The flag is tested before blocking, so a destructor that set it
		// during the refresh does not cost a whole period.
		condition.wait_until(lock, deadline, [this] { return shouldStop.load(); });
	}
}

void DeviceManager::refreshDevices()
{
	usbmuxd_device_info_t *list = nullptr;
	const int count = usbmuxd_get_device_list(&list);

	std::set<std::string> present;
	bool changed = false;
	for (int i = 0; i < count; i++) {
		if (addDevice(list[i]))
			changed = true;
		present.insert(udidOf(list[i]));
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

	const int reachable = count >= 0 ? 1 : 0;
	if (reachable != usbmuxdReachable) {
		usbmuxdReachable = reachable;
		if (onUsbmuxdReachable)
			onUsbmuxdReachable(reachable == 1);
	}

	if (count >= 0 && list)
		usbmuxd_device_list_free(&list);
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

	char *name = nullptr;
	if (getDeviceName(udid.c_str(), &name) == 0) {
		device->name = name;
		free(name);
	}

	if (onDeviceAdded)
		onDeviceAdded(device);
	return true;
}

void DeviceManager::removeDevice(usbmuxd_device_info_t info)
{
	auto entry = devices.find(udidOf(info));
	if (entry == devices.end())
		return;
	std::shared_ptr<Device> device = entry->second;
	devices.erase(entry);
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
