// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <vector>

namespace status {

// One attached device as the properties list shows it.
struct DeviceEntry {
	std::string uuid; // the UDID: the value of the list item
	std::string name; // the device's name, or its UDID when it has none

	bool operator==(const DeviceEntry &) const = default;
};

// A copy of any list whose entries have `uuid` and `name` members.
template<class Entries>
std::vector<DeviceEntry> deviceEntries(const Entries &entries)
{
	std::vector<DeviceEntry> copy;
	copy.reserve(entries.size());
	for (const auto &entry : entries)
		copy.push_back({entry.uuid, entry.name});
	return copy;
}

// How many characters of the UDID end a label, at least.
constexpr size_t kShortestUdidEnd = 6;

// The label of each device, in the order given: its name, or, when another
// device of the list has the same name, the name followed by the end of the
// UDID, as many characters as it takes to tell those devices apart (at least
// kShortestUdidEnd). The pattern is the locale text
// "OBSLumavey.Device.SharedName" (%1 the name, %2 the end of the UDID).
std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices);

// The same rule with the pattern given, for callers without the module's locale.
std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices, const std::string &pattern);

} // namespace status
