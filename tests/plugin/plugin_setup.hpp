// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the tests of the built module set up around a source: the simulated
// devices, the source's settings, and readings of the picture, the device
// list and the process.

#include "devicesim/simulator.hpp"
#include "obshost/host.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <obs.h>

namespace plugintest {

// The program's canvas, and what the devices send unless a test asks otherwise.
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kFps = 30;
constexpr double kToneHz = 1000.0;

inline const std::string kUdidA = "00008101-000A1B2C3D4E5F01";
inline const std::string kUdidB = "00008101-000A1B2C3D4E5F02";
inline const std::string kUdidC = "00008101-000A1B2C3D4E5F03";

// What a simulated device's app streams: the test picture at kFps with a
// keyframe a second, and the tone.
struct StreamLook {
	uint32_t width = kWidth;
	uint32_t height = kHeight;
	int bitrateKbps = 1500;
	double toneHz = kToneHz;
};

devicesim::DeviceConfig deviceConfig(const std::string &udid, const std::string &name, const StreamLook &look = {});

// The number of the test picture, if the frame shows one.
std::optional<uint32_t> frameNumber(const obshost::Frame &frame);

struct ObsDataDeleter {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
using ObsData = std::unique_ptr<obs_data_t, ObsDataDeleter>;

struct ObsPropertiesDeleter {
	void operator()(obs_properties_t *props) const { obs_properties_destroy(props); }
};
using ObsProperties = std::unique_ptr<obs_properties_t, ObsPropertiesDeleter>;

// The source's settings; what is not given is left out (an update keeps it).
ObsData makeSettings(const std::optional<std::string> &uuid, std::optional<bool> disconnectOnInactive = {},
		     std::optional<int> latency = {});

struct ListItem {
	std::string name;
	std::string value;
	bool operator==(const ListItem &) const = default;
};

std::ostream &operator<<(std::ostream &out, const ListItem &item);

// The items of a list property of strings; none without the property.
std::vector<ListItem> stringItems(obs_property_t *list);

// The threads of this process.
size_t threadCount();

} // namespace plugintest
