// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/device_labels.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "status/shown_text.hpp"
#include "status/text_format.hpp"

#include <obs-module.h>

namespace status {

namespace {

std::string udidEnd(const std::string &udid, size_t length)
{
	return shownUdid(length >= udid.size() ? udid : udid.substr(udid.size() - length));
}

// The name a device is shown by, or nothing when it has no usable one.
std::optional<std::string> usableName(const DeviceEntry &device)
{
	if (!device.named)
		return std::nullopt;
	std::string shown = shownName(device.name);
	if (!isUsableName(shown))
		return std::nullopt;
	return shown;
}

// The shortest end length, from kShortestUdidEnd on, at which the UDIDs of
// these devices all differ as shown; the whole UDID when none does.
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

LabelPatterns LabelPatterns::local()
{
	return {obs_module_text("OBSLumavey.Device.SharedName"), obs_module_text("OBSLumavey.Device.WaitingForTrust")};
}

std::string deviceName(const DeviceEntry &device, const std::vector<DeviceEntry> &known, const LabelPatterns &patterns)
{
	const std::optional<std::string> name = usableName(device);
	if (!name)
		return shownUdid(device.uuid);
	// The devices shown by the same name, each UDID once.
	std::vector<const DeviceEntry *> group{&device};
	std::set<std::string> udids{device.uuid};
	for (const DeviceEntry &other : known) {
		if (udids.count(other.uuid) || usableName(other) != name)
			continue;
		udids.insert(other.uuid);
		group.push_back(&other);
	}
	if (group.size() < 2)
		return *name;
	return formatText(patterns.sharedName, {*name, udidEnd(device.uuid, distinctEndLength(group))});
}

std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices, const std::vector<DeviceEntry> &known,
				      const LabelPatterns &patterns)
{
	// The listed devices as they are now, then those known from before.
	std::vector<DeviceEntry> all = devices;
	std::set<std::string> listed;
	for (const DeviceEntry &device : devices)
		listed.insert(device.uuid);
	for (const DeviceEntry &device : known) {
		if (!listed.count(device.uuid))
			all.push_back(device);
	}
	std::vector<std::string> labels;
	labels.reserve(devices.size());
	for (const DeviceEntry &device : devices) {
		if (!device.named)
			labels.push_back(formatText(patterns.waitingForTrust, {shownUdid(device.uuid)}));
		else
			labels.push_back(deviceName(device, all, patterns));
	}
	return labels;
}

std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices, const std::vector<DeviceEntry> &known)
{
	return deviceLabels(devices, known, LabelPatterns::local());
}

std::vector<std::string> deviceLabels(const std::vector<DeviceEntry> &devices)
{
	return deviceLabels(devices, {});
}

} // namespace status
