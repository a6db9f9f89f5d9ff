// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The conditions of the two simulated devices (kUdidA, kUdidB) and of
// usbmuxd in which the camera source must never make OBS wait.

#include "devicesim/simulator.hpp"

#include <functional>
#include <ostream>
#include <vector>

namespace plugintest {

struct DeviceCondition {
	const char *name;  // as a test's name
	const char *words; // as a benchmark's row
	bool afterPicture; // the fault comes once the picture shows (a phone that locks)
	// Brings the fault about (true) or ends it (false).
	std::function<void(devicesim::Simulator &, bool)> set;
	bool hidesDevices = false; // usbmuxd does not list the devices while it holds
};

void PrintTo(const DeviceCondition &c, std::ostream *os);

// Streaming first (no fault), then each fault.
const std::vector<DeviceCondition> &deviceConditions();

} // namespace plugintest
