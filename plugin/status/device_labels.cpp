// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/device_labels.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "status/text_format.hpp"

#include <obs-module.h>

namespace status {

namespace {

// Gives each device a label that tells it from the others in the list. Devices are grouped by name
// first; a group of two or more gets one common end length, and the labels are then made in the
// order of the input. The maps hold pointers into the caller's vector, so it must not change
// during the call.
std::string udidEnd(const std::string &udid, size_t length)
{
	return length >= udid.size() ? udid : udid.substr(udid.size() - length);
}

// The shortest end length, from kShortestUdidEnd on, at which the UDIDs of
// these devices all differ. UDIDs are unique, so the whole UDID always does.
size_t distinctEndLength(const std::vector<const DeviceEntry *> &group)
{
	size_t longest = 0;
	for (const DeviceEntry *device : group)
		longest = std::max(longest, device->uuid.size());
	// UDIDs ending in "1a2b3c4d" and "9f2b3c4d" agree in their last six characters and differ in
	// the seventh from the end, so the result is 7.
	for (size_t length = kShortestUdidEnd; length < longest; length++) {
		std::set<std::string> ends;
		for (const DeviceEntry *device : group)
			ends.insert(udidEnd(device->uuid, length));
		if (ends.size() == group.size())
			return length;
	}
	return longest;
}

} // namespace

std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices)
{
	return deviceLabels(devices, obs_module_text("OBSLumavey.Device.SharedName"));
}

std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices, const std::string &pattern)
{
	std::map<std::string, std::vector<const DeviceEntry *>> byName;
	for (const DeviceEntry &device : devices)
		byName[device.name].push_back(&device);

	std::map<const DeviceEntry *, size_t> endLength;
	for (const auto &[name, group] : byName) {
		if (group.size() < 2)
			continue;
		const size_t length = distinctEndLength(group);
		for (const DeviceEntry *device : group)
			endLength[device] = length;
	}

	std::vector<std::string> labels;
	labels.reserve(devices.size());
	for (const DeviceEntry &device : devices) {
		// Only devices that share their name have an entry; the others are labelled with the bare
		// name.
		auto shared = endLength.find(&device);
		if (shared == endLength.end())
			labels.push_back(device.name);
		else
			labels.push_back(formatText(pattern, {device.name, udidEnd(device.uuid, shared->second)}));
	}
	return labels;
}

} // namespace status
