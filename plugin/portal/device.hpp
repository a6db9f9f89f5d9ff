// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <usbmuxd.h>

#include "portal/interrupt.hpp"

namespace portal {

// One iOS device attached over USB, as long as usbmuxd lists it: its usbmuxd
// record, its UDID and its user-visible name. Owned through shared pointers by
// the device manager's map and by the connections made for it.
class Device {
public:
	explicit Device(const usbmuxd_device_info_t &info);
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	// The text of info.udid at construction; never changes.
	const std::string &udid() const { return udidString; }
	// The current usbmuxd handle; safe from any thread.
	uint32_t handle() const;
	// A copy of the current record; safe from any thread.
	usbmuxd_device_info_t getInfo() const;
	// Replaces the record (same UDID, possibly a new handle).
	void updateInfo(usbmuxd_device_info_t info);

	// The name, empty until a lookup has read it; safe from any thread. The
	// device manager names a device once the lookup succeeds, which may be
	// long after the device was reported.
	std::optional<std::string> name() const;
	void setName(std::string name);

	// The current record. Written only by updateInfo (under the device's lock,
	// on the manager's thread); other threads read it through getInfo/handle.
	usbmuxd_device_info_t info;

private:
	const std::string udidString;
	mutable std::mutex infoMutex; // guards info and deviceName
	std::optional<std::string> deviceName;
};

// How long a name lookup waits for the lockdown service's answer.
constexpr std::chrono::milliseconds kNameTimeout{2000};

// Reads the device's name from its lockdown service (device port 62078, a
// GetValue request for DeviceName, no pairing handshake). 0 and a newly
// allocated text in *name (the caller frees it with free); -1 no such device
// among usbmuxd's USB devices; -2 no connection to the lockdown service; -3
// the name could not be read (an error answer, none within the time-out, a
// closed connection; writes "ERROR: Could not get device name!\n" to stderr);
// -4 abandoned through abort, without a message. On failure *name is left
// untouched. Everything obtained is released before it returns.
//
// Once connected, the request's socket is armed on abort (when given): an
// interrupt from another thread shuts it down, ending the wait at once.
// Finding the device and connecting go through usbmuxd, whose answer this
// cannot cut short.
int getDeviceName(const char *udid, char **name, std::chrono::milliseconds timeout = kNameTimeout,
		  Interrupt *abort = nullptr);

} // namespace portal
