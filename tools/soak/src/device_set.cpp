// SPDX-License-Identifier: GPL-2.0-or-later
#include "device_set.hpp"

#include <cstdio>

namespace soak {

namespace {

// Marks of two set bits out of four: a misread bit never turns one device's
// mark into another's.
constexpr uint32_t kMarks[DeviceSet::kMaxDevices] = {0x3, 0x5, 0x6, 0x9, 0xa, 0xc};
// Pitches far apart in 47 Hz analysis bins and no harmonics of each other.
constexpr double kTones[DeviceSet::kMaxDevices] = {520, 830, 1290, 1710, 2230, 2870};

} // namespace

DeviceSet::DeviceSet(int count)
{
	for (int i = 0; i < count && i < kMaxDevices; ++i) {
		char udid[41];
		snprintf(udid, sizeof(udid), "00008110-00050A4B0000%04X", 0x11 * (i + 1));
		devices.push_back({udid, "Soak iPhone " + std::to_string(i + 1), kTones[i], kMarks[i]});
	}
}

std::string DeviceSet::label(int i) const
{
	return "dev-" + std::to_string(i + 1);
}

std::optional<int> DeviceSet::byMark(uint32_t mark) const
{
	for (int i = 0; i < size(); ++i)
		if (devices[static_cast<size_t>(i)].mark == mark)
			return i;
	return std::nullopt;
}

devicesim::DeviceConfig DeviceSet::config(int i) const
{
	const SoakDevice &d = devices[static_cast<size_t>(i)];
	devicesim::DeviceConfig config;
	config.udid = d.udid;
	config.name = d.name;
	config.stream.width = kWidth;
	config.stream.height = kHeight;
	config.stream.fps = kFps;
	config.stream.bitrateKbps = 1200;
	config.stream.keyframeInterval = kFps;
	config.stream.toneHz = d.toneHz;
	config.stream.pictureMark = d.mark;
	return config;
}

} // namespace soak
