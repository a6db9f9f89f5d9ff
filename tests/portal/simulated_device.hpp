// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// A device simulator with one attached device, with the real libusbmuxd and
// libimobiledevice pointed at it. For the portal tests.

#include <cstdlib>
#include <string>

#include <usbmuxd.h>

#include <devicesim/simulator.hpp>

namespace portaltest {

struct SimulatedDevice {
	// Quiet by default: the device sends only what a test injects with sendRaw.
	explicit SimulatedDevice(std::string udid_ = "00008030-001A2D3E4F5A6B7C", bool quiet = true) : udid(udid_)
	{
		setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
		devicesim::DeviceConfig config;
		config.udid = udid;
		handle = sim.attach(config);
		if (quiet)
			sim.setStalled(udid, true);
	}

	// A socket open to the app port, as the device connection would get it.
	int connectApp() const { return usbmuxd_connect(handle, devicesim::kAppPort); }

	devicesim::Simulator sim;
	std::string udid;
	uint32_t handle = 0;
};

// A fresh usbmuxd record as the list call would give it.
inline usbmuxd_device_info_t makeRecord(const std::string &udid, uint32_t handle)
{
	usbmuxd_device_info_t info{};
	info.handle = handle;
	info.product_id = 0x12a8;
	udid.copy(info.udid, sizeof(info.udid) - 1);
	info.conn_type = CONNECTION_TYPE_USB;
	return info;
}

} // namespace portaltest
