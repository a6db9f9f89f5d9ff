// SPDX-License-Identifier: GPL-2.0-or-later
#include "plugin_setup.hpp"

#include "devicesim/test_pattern.hpp"

#include <filesystem>

namespace plugintest {

// Turns short test inputs into simulator and libobs objects, and reads results back as plain
// values. deviceConfig prepares what a simulated device sends and makeSettings what a source is
// told, while frameNumber and stringItems read what comes out. No function here keeps state
// between calls.
devicesim::DeviceConfig deviceConfig(const std::string &udid, const std::string &name, const StreamLook &look)
{
	devicesim::DeviceConfig device;
	device.udid = udid;
	device.name = name;
	device.stream.width = static_cast<int>(look.width);
	device.stream.height = static_cast<int>(look.height);
	device.stream.fps = kFps;
	device.stream.bitrateKbps = look.bitrateKbps;
	device.stream.keyframeInterval = kFps;
	device.stream.toneHz = look.toneHz;
	return device;
}

std::optional<uint32_t> frameNumber(const obshost::Frame &frame)
{
	return devicesim::readFrameNumber(frame.y.data(), static_cast<int>(frame.width), static_cast<int>(frame.width),
					  static_cast<int>(frame.height));
}

ObsData makeSettings(const std::optional<std::string> &uuid, std::optional<bool> disconnectOnInactive,
		     std::optional<int> latency)
{
	ObsData settings(obs_data_create());
	// Tests the optional, not its content: an empty uuid, false or 0 is still written, and only a
	// missing value leaves its key unset.
	if (uuid)
		obs_data_set_string(settings.get(), "setting_device_uuid", uuid->c_str());
	if (disconnectOnInactive)
		obs_data_set_bool(settings.get(), "setting_disconnect_on_inactive", *disconnectOnInactive);
	if (latency)
		obs_data_set_int(settings.get(), "latency", *latency);
	return settings;
}

std::ostream &operator<<(std::ostream &out, const ListItem &item)
{
	return out << "{" << item.name << ", " << item.value << "}";
}

std::vector<ListItem> stringItems(obs_property_t *list)
{
	std::vector<ListItem> items;
	// Names and values are copied, so the items outlive the properties object, which deviceItems
	// destroys on return.
	for (size_t i = 0; list && i < obs_property_list_item_count(list); i++)
		items.push_back({obs_property_list_item_name(list, i), obs_property_list_item_string(list, i)});
	return items;
}

size_t threadCount()
{
	size_t n = 0;
	// Linux keeps one entry per thread here, the calling one included, so the count is at least 1.
	for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
		n++;
	return n;
}

} // namespace plugintest
