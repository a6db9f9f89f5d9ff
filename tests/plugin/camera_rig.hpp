// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The built module in the real libobs (the OBS test host, under X) with its
// callbacks timed on their calling threads, fed by the device simulator
// through the real libusbmuxd and libimobiledevice. One per process: libobs
// is a process-wide singleton. Used by the tests that show the camera source
// never makes OBS wait, and by their benchmark.

#include "devicesim/simulator.hpp"
#include "obshost/callback_timer.hpp"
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

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kFps = 30;

extern const char *const kUdidA;
extern const char *const kUdidB;
extern const char *const kUdidC;

devicesim::DeviceConfig deviceConfig(const std::string &udid, const std::string &name);

std::optional<uint32_t> frameNumber(const obshost::Frame &frame);

struct ObsDataDeleter {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
using ObsData = std::unique_ptr<obs_data_t, ObsDataDeleter>;

struct ObsPropertiesDeleter {
	void operator()(obs_properties_t *props) const { obs_properties_destroy(props); }
};
using ObsProperties = std::unique_ptr<obs_properties_t, ObsPropertiesDeleter>;

ObsData makeSettings(const std::optional<std::string> &uuid, std::optional<bool> disconnectOnInactive = {},
		     std::optional<int> latency = {});

struct ListItem {
	std::string name;
	std::string value;
	bool operator==(const ListItem &) const = default;
};

size_t threadCount();

// Captures first (the host's threads log until it is gone), then the
// simulator, then the host with the module loaded.
class CameraRig {
public:
	CameraRig();
	~CameraRig();
	CameraRig(const CameraRig &) = delete;
	CameraRig &operator=(const CameraRig &) = delete;

	bool ok() const { return ready; }

	obs_source_t *create(const ObsData &settings);
	// Releases the source; libobs destroys it on a thread of its own. True
	// once its destroy callback has returned (within the time-out).
	bool release(obs_source_t *source, std::chrono::milliseconds timeout = std::chrono::seconds(5));

	static void update(obs_source_t *source, const ObsData &settings);
	static void select(obs_source_t *source, const std::string &uuid);
	// Presses a button of the source's properties; its return value.
	static bool press(obs_source_t *source, const char *button);
	static std::vector<ListItem> deviceItems(obs_source_t *source);
	// The device as the scene saves it.
	static std::string savedUuid(obs_source_t *source);

	// A picture of the test pattern numbered at least from, among the frames
	// that reach the program from now on (the ones kept are dropped first).
	std::optional<uint32_t> waitForFreshPattern(std::chrono::milliseconds timeout, uint32_t from = 0);
	// Among the frames kept and those to come.
	std::optional<uint32_t> waitForPattern(std::chrono::milliseconds timeout, uint32_t from = 0);

	testsupport::LogCapture log;
	testsupport::StreamCapture out{1};
	devicesim::Simulator sim;
	std::unique_ptr<obshost::Host> host;

private:
	bool ready = false;
};

} // namespace plugintest
