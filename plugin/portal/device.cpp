#include "portal/device.hpp"

#include <cstdio>
#include <cstring>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

namespace portal {

namespace {

std::string udidText(const usbmuxd_device_info_t &info)
{
	return std::string(info.udid, strnlen(info.udid, sizeof(info.udid)));
}

} // namespace

Device::Device(const usbmuxd_device_info_t &info_) : info(info_), udidString(udidText(info_)) {}

uint32_t Device::handle() const
{
	std::lock_guard<std::mutex> lock(infoMutex);
	return info.handle;
}

usbmuxd_device_info_t Device::getInfo() const
{
	std::lock_guard<std::mutex> lock(infoMutex);
	return info;
}

void Device::updateInfo(usbmuxd_device_info_t newInfo)
{
	std::lock_guard<std::mutex> lock(infoMutex);
	info = newInfo;
}

int getDeviceName(const char *udid, char **name)
{
	idevice_t device = nullptr;
	if (idevice_new_with_options(&device, udid, IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS || !device)
		return -1;

	lockdownd_client_t client = nullptr;
	if (lockdownd_client_new(device, &client, "obs-lumavey-plugin") != LOCKDOWN_E_SUCCESS || !client) {
		idevice_free(device);
		return -2;
	}

	char *deviceName = nullptr;
	if (lockdownd_get_device_name(client, &deviceName) != LOCKDOWN_E_SUCCESS || !deviceName) {
		fputs("ERROR: Could not get device name!\n", stderr);
		free(deviceName);
		lockdownd_client_free(client);
		idevice_free(device);
		return -3;
	}

	idevice_free(device);
	lockdownd_client_free(client);
	*name = deviceName;
	return 0;
}

} // namespace portal
