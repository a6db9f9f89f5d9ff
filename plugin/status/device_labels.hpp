// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <vector>

namespace status {

// One device as the properties list shows it.
struct DeviceEntry {
	std::string uuid;  // the UDID: the value of the list item, byte for byte
	std::string name;  // the device's name as it sent it, or its UDID when it has none
	bool named = true; // false: its name could not be read (yet)

	bool operator==(const DeviceEntry &) const = default;
};

// A copy of any list whose entries have `uuid`, `name` and `named` members.
template<class Entries>
std::vector<DeviceEntry> deviceEntries(const Entries &entries)
{
	std::vector<DeviceEntry> copy;
	copy.reserve(entries.size());
	for (const auto &entry : entries)
		copy.push_back({entry.uuid, entry.name, entry.named});
	return copy;
}

// How many characters of the UDID end a label, at least.
constexpr size_t kShortestUdidEnd = 6;

// The locale texts of the labels: "OBSLumavey.Device.SharedName" (%1 the
// name, %2 the end of the UDID) and "OBSLumavey.Device.WaitingForTrust" (%1
// the UDID).
struct LabelPatterns {
	std::string sharedName;
	std::string waitingForTrust;

	// The module's locale texts.
	static LabelPatterns local();
};

// How the list and the status call a device: its name as shown (see
// shownName), or its UDID as shown when it has no usable name; when another
// device of `known` (attached or not) is shown by the same name, the name is
// followed by the end of the UDID, as many characters as it takes to tell all
// those devices apart (at least kShortestUdidEnd). `known` may hold the
// device itself.
std::string deviceName(const DeviceEntry &device, const std::vector<DeviceEntry> &known, const LabelPatterns &patterns);

// The label of each device, in the order given: its deviceName among the
// devices and `known`, or, for a device whose name could not be read,
// "UDID (waiting for Trust)".
std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices, const std::vector<DeviceEntry> &known,
				      const LabelPatterns &patterns);
std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices, const std::vector<DeviceEntry> &known);
// Among the devices alone.
std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices);

} // namespace status
