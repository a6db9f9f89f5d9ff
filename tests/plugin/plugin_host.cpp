// SPDX-License-Identifier: GPL-2.0-or-later
#include "plugin_host.hpp"

#include <cstdlib>

namespace plugintest {

// Drives a source of the loaded module for the tests. startHost must come first, since loadModule,
// create and the picture waits all go through the host it makes. Changes go in through libobs
// settings and property buttons; results come back from saved data, program frames and the
// simulator's session counts.
bool PluginHost::startHost()
{
	// libusbmuxd looks this variable up when it connects, so it is set before the module can load;
	// the 1 replaces an existing value.
	setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
	host = std::make_unique<obshost::Host>(obshost::HostOptions{kWidth, kHeight, kFps, 48000});
	return host->ok();
}

bool PluginHost::loadModule()
{
	return host->loadModule(LUMAVEY_MODULE_PATH, LUMAVEY_MODULE_DATA_PATH);
}

obs_source_t *PluginHost::create(const ObsData &settings)
{
	return host->createSource("lumavey-source", "camera", settings.get());
}

void PluginHost::update(obs_source_t *source, const ObsData &settings)
{
	obs_source_update(source, settings.get());
}

void PluginHost::select(obs_source_t *source, const std::string &uuid)
{
	update(source, makeSettings(uuid));
}

bool PluginHost::press(obs_source_t *source, const char *button, bool *found)
{
	ObsProperties props(obs_source_properties(source));
	obs_property_t *property = obs_properties_get(props.get(), button);
	if (found)
		*found = property != nullptr;
	// False also when the button is missing; only found tells that from a callback that returned
	// false.
	return property && obs_property_button_clicked(property, source);
}

std::vector<ListItem> PluginHost::deviceItems(obs_source_t *source)
{
	ObsProperties props(obs_source_properties(source));
	return stringItems(obs_properties_get(props.get(), "setting_device_uuid"));
}

std::string PluginHost::savedUuid(obs_source_t *source)
{
	ObsData saved(obs_save_source(source));
	ObsData settings(obs_data_get_obj(saved.get(), "settings"));
	// The string belongs to settings, so it is copied into the result before both references are
	// released.
	return obs_data_get_string(settings.get(), "setting_device_uuid");
}

std::optional<uint32_t> PluginHost::waitForFreshPattern(std::chrono::milliseconds timeout, uint32_t from)
{
	host->clear();
	return waitForPattern(timeout, from);
}

std::optional<uint32_t> PluginHost::waitForPattern(std::chrono::milliseconds timeout, uint32_t from)
{
	std::optional<uint32_t> seen;
	host->waitForFrame(
		[&](const obshost::Frame &frame) {
			auto n = frameNumber(frame);
			// Lower numbers are passed over: with from = 40, pictures 38 and 39 keep the wait
			// going and 40 ends it.
			if (n && *n >= from)
				seen = n;
			return seen.has_value();
		},
		timeout);
	return seen;
}

bool PluginHost::waitForOpenStreams(const std::string &udid, size_t n, std::chrono::milliseconds timeout)
{
	// An exact match, so n = 0 waits until all of the device's streams are closed.
	return sim.waitFor([&](const devicesim::Simulator &s) { return s.openSessions(udid) == n; }, timeout);
}

} // namespace plugintest
