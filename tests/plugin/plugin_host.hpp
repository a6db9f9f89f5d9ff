// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The built module in the real libobs (the OBS test host, under X), fed by
// the device simulator through the real libusbmuxd and libimobiledevice, and
// what the tests do with a source of it. One per process: libobs is a
// process-wide singleton.

#include "plugin_setup.hpp"

#include "devicesim/simulator.hpp"
#include "obshost/host.hpp"
#include "support/log_capture.hpp"
#include "support/stream_capture.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <obs.h>

namespace plugintest {

// Captures first (the host's threads log until it is gone), then the
// simulator, then the host; the host is made by startHost.
class PluginHost {
public:
	PluginHost() = default;
	PluginHost(const PluginHost &) = delete;
	PluginHost &operator=(const PluginHost &) = delete;

	// Points the device libraries at the simulator and makes the host; whether it runs.
	bool startHost();
	bool loadModule();

	obs_source_t *create(const ObsData &settings);

	static void update(obs_source_t *source, const ObsData &settings);
	static void select(obs_source_t *source, const std::string &uuid);
	// Presses a button of the source's properties; its return value. In
	// *found, whether the properties have that button.
	static bool press(obs_source_t *source, const char *button, bool *found = nullptr);
	static std::vector<ListItem> deviceItems(obs_source_t *source);
	// The device as the scene saves it (libobs runs the source's save
	// callback first, which writes in a device chosen automatically).
	static std::string savedUuid(obs_source_t *source);

	// A picture of the test pattern numbered at least from, among the frames
	// that reach the program from now on (the ones kept are dropped first).
	std::optional<uint32_t> waitForFreshPattern(std::chrono::milliseconds timeout, uint32_t from = 0);
	// Among the frames kept and those to come.
	std::optional<uint32_t> waitForPattern(std::chrono::milliseconds timeout, uint32_t from = 0);

	bool waitForOpenStreams(const std::string &udid, size_t n, std::chrono::milliseconds timeout);

	testsupport::LogCapture log;
	testsupport::StreamCapture out{1};
	devicesim::Simulator sim;
	std::unique_ptr<obshost::Host> host;
};

} // namespace plugintest
