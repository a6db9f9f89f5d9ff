// SPDX-License-Identifier: GPL-2.0-or-later
#include "camera_rig.hpp"

#include "devicesim/test_pattern.hpp"
#include "support/wait.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace plugintest {

const char *const kUdidA = "00008101-000A1B2C3D4E5F01";
const char *const kUdidB = "00008101-000A1B2C3D4E5F02";
const char *const kUdidC = "00008101-000A1B2C3D4E5F03";

devicesim::DeviceConfig deviceConfig(const std::string &udid, const std::string &name)
{
	devicesim::DeviceConfig device;
	device.udid = udid;
	device.name = name;
	device.stream.width = kWidth;
	device.stream.height = kHeight;
	device.stream.fps = kFps;
	device.stream.bitrateKbps = 1500;
	device.stream.keyframeInterval = kFps;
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
	if (uuid)
		obs_data_set_string(settings.get(), "setting_device_uuid", uuid->c_str());
	if (disconnectOnInactive)
		obs_data_set_bool(settings.get(), "setting_disconnect_on_inactive", *disconnectOnInactive);
	if (latency)
		obs_data_set_int(settings.get(), "latency", *latency);
	return settings;
}

size_t threadCount()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
		n++;
	return n;
}

CameraRig::CameraRig()
{
	if (!getenv("DISPLAY")) {
		std::cerr << "needs an X display: source scripts/xvfb.sh; start_xvfb\n";
		return;
	}
	setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
	obshost::CallbackTimer::watch("lumavey-source");
	host = std::make_unique<obshost::Host>(obshost::HostOptions{kWidth, kHeight, kFps, 48000});
	ready = host->ok() && host->loadModule(LUMAVEY_MODULE_PATH, LUMAVEY_MODULE_DATA_PATH) &&
		obshost::CallbackTimer::active();
	if (host->ok() && !obshost::CallbackTimer::active())
		std::cerr << "the source's callbacks are not timed: link the program with ENABLE_EXPORTS\n";
}

CameraRig::~CameraRig()
{
	host.reset();
}

obs_source_t *CameraRig::create(const ObsData &settings)
{
	return host->createSource("lumavey-source", "camera", settings.get());
}

bool CameraRig::release(obs_source_t *source, std::chrono::milliseconds timeout)
{
	const size_t destroyed = obshost::CallbackTimer::calls("destroy").size();
	host->releaseSource(source);
	return obshost::CallbackTimer::waitFor("destroy", destroyed + 1, timeout);
}

void CameraRig::update(obs_source_t *source, const ObsData &settings)
{
	obs_source_update(source, settings.get());
}

void CameraRig::select(obs_source_t *source, const std::string &uuid)
{
	update(source, makeSettings(uuid));
}

bool CameraRig::press(obs_source_t *source, const char *button)
{
	ObsProperties props(obs_source_properties(source));
	obs_property_t *property = obs_properties_get(props.get(), button);
	return property && obs_property_button_clicked(property, source);
}

std::vector<ListItem> CameraRig::deviceItems(obs_source_t *source)
{
	ObsProperties props(obs_source_properties(source));
	obs_property_t *list = obs_properties_get(props.get(), "setting_device_uuid");
	std::vector<ListItem> items;
	for (size_t i = 0; list && i < obs_property_list_item_count(list); i++)
		items.push_back({obs_property_list_item_name(list, i), obs_property_list_item_string(list, i)});
	return items;
}

std::string CameraRig::savedUuid(obs_source_t *source)
{
	ObsData saved(obs_save_source(source));
	ObsData settings(obs_data_get_obj(saved.get(), "settings"));
	return obs_data_get_string(settings.get(), "setting_device_uuid");
}

std::optional<uint32_t> CameraRig::waitForFreshPattern(std::chrono::milliseconds timeout, uint32_t from)
{
	host->clear();
	return waitForPattern(timeout, from);
}

std::optional<uint32_t> CameraRig::waitForPattern(std::chrono::milliseconds timeout, uint32_t from)
{
	std::optional<uint32_t> seen;
	host->waitForFrame(
		[&](const obshost::Frame &frame) {
			auto n = frameNumber(frame);
			if (n && *n >= from)
				seen = n;
			return seen.has_value();
		},
		timeout);
	return seen;
}

} // namespace plugintest
