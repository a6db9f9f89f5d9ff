#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <usbmuxd.h>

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

	// Set by the device manager right after construction when the lookup
	// succeeds, never changed afterwards.
	std::optional<std::string> name;
	// The current record. Written only by updateInfo (under the device's lock,
	// on the manager's thread); other threads read it through getInfo/handle.
	usbmuxd_device_info_t info;

private:
	const std::string udidString;
	mutable std::mutex infoMutex;
};

// Reads the device's name from its lockdown service. 0 and a newly allocated
// text in *name (the caller frees it with free); -1 no such device among
// usbmuxd's USB devices; -2 no lockdown client; -3 the name could not be read
// (writes "ERROR: Could not get device name!\n" to stderr). On failure *name
// is left untouched. Everything obtained is released before it returns.
int getDeviceName(const char *udid, char **name);

} // namespace portal
