// SPDX-License-Identifier: GPL-2.0-or-later
// The built obs-lumavey-source module loaded into the real libobs (the OBS test
// host, under X), fed by the device simulator through the real libusbmuxd and
// libimobiledevice: registration, device selection, the picture and sound in
// the program output, unplugging, activity, reconnecting, packet routing and
// teardown.

#include "module_test.hpp"

#include "devicesim/test_pattern.hpp"
#include "devicesim/video_encoder.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <obs.h>

using namespace std::chrono_literals;

namespace {

using namespace plugintest;

constexpr int kColourTolerance = 24; // levels per channel: H.264 at a low bit rate, then OBS's YUV round trip

// Waits for what must come, not bounds on how soon: on a machine loaded
// several times its cores the first picture, a stream opened and OBS's own
// ticks come seconds late. The tests that time something say so with a
// bound of their own.
// The first picture after the source is created (and the device is known).
constexpr auto kPictureTimeout = 10s;
// A device plugged in is noticed by the next poll, up to a second later.
constexpr auto kReplugTimeout = 10s;
// Stream opened or closed at the simulator after a connection step.
constexpr auto kStreamTimeout = 10s;
// A callback that libobs runs at its next tick (activate, deactivate, update).
constexpr auto kCallbackTimeout = 10s;
// The first picture of a stream sent as fast as it can be encoded: the
// simulator's encoding and the source's decoding then crowd a busy machine
// (seen past 2 s with it loaded three times its cores). Only a precondition:
// what such a test times comes after it.
constexpr auto kFastStreamPictureTimeout = 10s;

bool showsPattern(const obshost::Frame &frame)
{
	return frameNumber(frame).has_value();
}

// Every colour bar of the test picture within tolerance; the first miss in *miss.
bool barsMatch(const obshost::Frame &frame, std::string *miss)
{
	for (int i = 0; i < static_cast<int>(devicesim::kBarColours.size()); i++) {
		int x = 0, y = 0;
		devicesim::barCentre(i, static_cast<int>(frame.width), static_cast<int>(frame.height), x, y);
		const auto got = frame.rgbAt(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
		const auto &want = devicesim::kBarColours[i];
		if (std::abs(got.r - want.r) > kColourTolerance || std::abs(got.g - want.g) > kColourTolerance ||
		    std::abs(got.b - want.b) > kColourTolerance) {
			*miss = "bar " + std::to_string(i) + " is (" + std::to_string(got.r) + ", " +
				std::to_string(got.g) + ", " + std::to_string(got.b) + "), expected (" +
				std::to_string(want.r) + ", " + std::to_string(want.g) + ", " + std::to_string(want.b) +
				")";
			return false;
		}
	}
	return true;
}

// Share of the signal's power at hz (Goertzel), between 0 and about 1.
double toneShare(const std::vector<float> &samples, double hz, double rate)
{
	const double w = 2.0 * M_PI * hz / rate;
	double s1 = 0, s2 = 0, energy = 0;
	for (float x : samples) {
		const double s = x + 2.0 * std::cos(w) * s1 - s2;
		s2 = s1;
		s1 = s;
		energy += double(x) * x;
	}
	if (energy <= 0)
		return 0;
	const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
	return 2.0 * power / (samples.size() * energy);
}

// One packet of the app's stream: the 16-byte big-endian header, then the payload.
std::vector<uint8_t> appPacket(uint32_t type, uint32_t tag, const std::vector<uint8_t> &payload)
{
	const auto size = static_cast<uint32_t>(payload.size());
	// clang-format off
	const uint8_t header[16] = {
		0x00, 0x00, 0x00, 0x01,                                                       // version 1
		uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type), // type
		uint8_t(tag >> 24),  uint8_t(tag >> 16),  uint8_t(tag >> 8),  uint8_t(tag),  // tag
		uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), // payload size
	};
	// clang-format on
	std::vector<uint8_t> bytes(sizeof(header) + payload.size());
	std::copy(std::begin(header), std::end(header), bytes.begin());
	std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof(header));
	return bytes;
}

// The fixture of these tests, with what they check of a source.
class PluginTest : public ModuleTest {
protected:
	// Presses a button that the source's properties must have; its return value.
	static bool press(obs_source_t *source, const char *button)
	{
		bool found = false;
		const bool answer = PluginHost::press(source, button, &found);
		EXPECT_TRUE(found) << button;
		return answer;
	}

	// The picture shows the simulator's frames, with numbers advancing.
	void expectLivePicture(std::chrono::milliseconds timeout)
	{
		const auto first = waitForPattern(timeout);
		ASSERT_TRUE(first) << "no test picture in the program output";
		const auto later = waitForPattern(std::max<std::chrono::milliseconds>(2s, timeout), *first + 3);
		ASSERT_TRUE(later) << "frame numbers do not advance beyond " << *first;
	}

	// Device A attached and a source of it on the program, its picture live.
	void showLiveDeviceA(obs_source_t *&source)
	{
		sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
		source = create(makeSettings(kUdidA));
		ASSERT_NE(source, nullptr);
		host->setProgram(source);
		ASSERT_NO_FATAL_FAILURE(expectLivePicture(kPictureTimeout));
	}

	bool waitForBlank(std::chrono::milliseconds timeout)
	{
		return host->waitForFrame([](const obshost::Frame &frame) { return !showsPattern(frame); }, timeout);
	}

	size_t openStreams(const std::string &udid) { return sim.openSessions(udid); }

	size_t appConnects() { return sim.countRequests("Connect", devicesim::kAppPort); }
};

// ---------------------------------------------------------------------------
// Registration

using PluginRegistration = PluginTest;

TEST_F(PluginRegistration, ModuleLoadsAndRegistersTheSourceType)
{
	EXPECT_EQ(log.count("Loading Lumavey Plugin (version 0.1.0)", LOG_INFO), 1u);
	// Beside it, the build and the file it was loaded from.
	const std::string about = "[obs-lumavey-plugin] Lumavey Plugin 0.1.0, git revision ";
	EXPECT_EQ(log.countPrefix(about, LOG_INFO), 1u);
	for (const auto &line : log.lines()) {
		if (line.text.rfind(about, 0) != 0)
			continue;
		const std::string from = ", loaded from " + std::filesystem::canonical(LUMAVEY_MODULE_PATH).string();
		ASSERT_GT(line.text.size(), about.size() + from.size()) << line.text;
		EXPECT_EQ(line.text.substr(line.text.size() - from.size()), from) << line.text;
		const std::string revision =
			line.text.substr(about.size(), line.text.size() - about.size() - from.size());
		EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{7,40}(-dirty)?|unknown"))) << revision;
	}
	EXPECT_EQ(log.countPrefix("Lumavey Plugin: another copy"), 0u);

	// The entry points are those of the headers it was built against.
	void *module = dlopen(LUMAVEY_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(module, nullptr);
	auto ver = reinterpret_cast<uint32_t (*)()>(dlsym(module, "obs_module_ver"));
	ASSERT_NE(ver, nullptr);
	EXPECT_EQ(ver(), uint32_t{LIBOBS_API_VER});
	for (const char *absent :
	     {"obs_module_unload", "obs_module_description", "obs_module_name", "obs_module_author"})
		EXPECT_EQ(dlsym(module, absent), nullptr) << absent;
	dlclose(module);

	// Registered with the record size of these headers (a bigger one is skipped by libobs).
	const char *id = nullptr;
	bool found = false;
	for (size_t i = 0; obs_enum_input_types(i, &id); i++)
		found = found || std::string(id) == "lumavey-source";
	EXPECT_TRUE(found);
	// Asynchronous video and audio, and never duplicated (OBS makes a reference).
	EXPECT_EQ(obs_get_source_output_flags("lumavey-source"),
		  uint32_t{OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE});
	EXPECT_EQ(obs_source_get_icon_type("lumavey-source"), OBS_ICON_TYPE_CAMERA);
	EXPECT_STREQ(obs_source_get_display_name("lumavey-source"), "iOS Camera (Lumavey)");

	ObsData defaults(obs_get_source_defaults("lumavey-source"));
	EXPECT_STREQ(obs_data_get_default_string(defaults.get(), "setting_device_uuid"), "");
	EXPECT_EQ(obs_data_get_default_int(defaults.get(), "latency"), 1);
	EXPECT_FALSE(obs_data_get_default_bool(defaults.get(), "setting_disconnect_on_inactive"));
	EXPECT_TRUE(obs_data_has_default_value(defaults.get(), "setting_disconnect_on_inactive"));
}

// A user copy and a system copy of the module both load; the second one says
// which file OBS does not use.
TEST_F(PluginRegistration, SecondCopyOfTheModuleNamesItself)
{
	const auto dir = std::filesystem::temp_directory_path() / ("lumavey-copy-" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	const auto copy = dir / "obs-lumavey-source.so";
	std::filesystem::copy_file(LUMAVEY_MODULE_PATH, copy, std::filesystem::copy_options::overwrite_existing);
	const std::string copyPath = std::filesystem::canonical(copy).string();

	EXPECT_TRUE(host->loadModule(copy.string(), LUMAVEY_MODULE_DATA_PATH));
	std::filesystem::remove_all(dir);

	EXPECT_EQ(log.count("Loading Lumavey Plugin (version 0.1.0)", LOG_INFO), 2u);
	EXPECT_EQ(log.count("[obs-lumavey-plugin] another copy of this module has registered \"lumavey-source\" "
			    "already; OBS keeps that one and not " +
				    copyPath,
			    LOG_WARNING),
		  1u);
	// The first copy's source type still works.
	sim.attach(deviceConfig(kUdidA, "iPhone A"));
	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	expectLivePicture(kPictureTimeout);
}

TEST_F(PluginRegistration, PropertiesOfTheTypeInOrderWithLocaleTexts)
{
	// Asked for without an instance: the device list holds "None" only.
	ObsProperties props(obs_get_source_properties("lumavey-source"));
	ASSERT_TRUE(props);

	struct Expected {
		const char *name;
		obs_property_type type;
		const char *label;
	};
	const Expected expected[] = {
		{"setting_device_uuid", OBS_PROPERTY_LIST, "iOS Device"},
		{"setting_refresh_devices", OBS_PROPERTY_BUTTON, "Refresh Devices"},
		{"setting_button_connect_to_device", OBS_PROPERTY_BUTTON, "Reconnect to Device"},
		{"latency", OBS_PROPERTY_LIST, "Latency"},
		{"setting_disconnect_on_inactive", OBS_PROPERTY_BOOL, "Disconnect when the source is not active"},
	};
	obs_property_t *property = obs_properties_first(props.get());
	for (const auto &want : expected) {
		ASSERT_NE(property, nullptr) << "missing " << want.name;
		EXPECT_STREQ(obs_property_name(property), want.name);
		EXPECT_EQ(obs_property_get_type(property), want.type) << want.name;
		EXPECT_STREQ(obs_property_description(property), want.label) << want.name;
		obs_property_next(&property);
	}
	EXPECT_EQ(property, nullptr) << "more properties than expected";

	obs_property_t *devices = obs_properties_get(props.get(), "setting_device_uuid");
	EXPECT_EQ(obs_property_list_type(devices), OBS_COMBO_TYPE_LIST);
	EXPECT_EQ(obs_property_list_format(devices), OBS_COMBO_FORMAT_STRING);
	EXPECT_EQ(stringItems(devices), (std::vector<ListItem>{{"None", "null"}}));

	obs_property_t *latency = obs_properties_get(props.get(), "latency");
	EXPECT_EQ(obs_property_list_type(latency), OBS_COMBO_TYPE_LIST);
	EXPECT_EQ(obs_property_list_format(latency), OBS_COMBO_FORMAT_INT);
	ASSERT_EQ(obs_property_list_item_count(latency), 2u);
	EXPECT_STREQ(obs_property_list_item_name(latency, 0), "Normal");
	EXPECT_EQ(obs_property_list_item_int(latency, 0), 0);
	EXPECT_STREQ(obs_property_list_item_name(latency, 1), "Low");
	EXPECT_EQ(obs_property_list_item_int(latency, 1), 1);
}

TEST_F(PluginRegistration, InstancePropertiesListDevicesAndButtonsAnswer)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	sim.attach(deviceConfig(kUdidB, "Ben's iPad"));
	// B's lockdown service cannot tell its name.
	sim.setNameReply(kUdidB, devicesim::NameReply::Error);

	obs_source_t *source = create(makeSettings("null"));
	ASSERT_NE(source, nullptr);

	// Devices attached at creation are known once the first refresh (on the
	// polling thread) and A's name lookup are through; a device without a
	// name is shown by its UDID, as waiting for "Trust". Ascending UDID order.
	const std::vector<ListItem> expected = {{"None", "null"},
						{"Anna's iPhone", kUdidA},
						{kUdidB + " (waiting for Trust)", kUdidB}};
	EXPECT_TRUE(testsupport::waitUntil([&] { return deviceItems(source) == expected; }, 3s));
	EXPECT_EQ(deviceItems(source), expected);

	EXPECT_TRUE(press(source, "setting_refresh_devices"));
	EXPECT_FALSE(press(source, "setting_button_connect_to_device"));
	EXPECT_EQ(deviceItems(source), expected);
}

// Latency Low (1) makes the source's video unbuffered; anything else is Normal.
TEST_F(PluginRegistration, LatencySettingSetsUnbufferedVideo)
{
	obs_source_t *source = create(makeSettings({}));
	ASSERT_NE(source, nullptr);
	EXPECT_TRUE(obs_source_async_unbuffered(source)) << "default latency is Low";

	// Each case flips the value, so waiting for it shows that the update ran.
	const struct {
		int latency;
		bool unbuffered;
	} cases[] = {{0, false}, {1, true}, {2, false}, {1, true}, {-1, false}};
	for (const auto &c : cases) {
		ObsData settings = makeSettings({}, {}, c.latency);
		// libobs runs the update of a video source on its next video tick.
		obs_source_update(source, settings.get());
		EXPECT_TRUE(
			testsupport::waitUntil([&] { return obs_source_async_unbuffered(source) == c.unbuffered; }, 2s))
			<< "latency " << c.latency;
	}
}

// ---------------------------------------------------------------------------
// Selection and the picture

using PluginSelection = PluginTest;

TEST_F(PluginSelection, SingleDeviceIsChosenAndShownWithSound)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));

	obs_source_t *source = create(makeSettings("null"));
	ASSERT_NE(source, nullptr);
	// create returned before the first refresh: only the construction's lines so far.
	const std::vector<std::string> construction = {
		"[obs-lumavey-plugin] Creating instance of plugin!",
		"[obs-lumavey-plugin] Loaded Settings",
	};
	// The status lines ("[obs-lumavey-plugin] '<source>': ...") come from the
	// source's status rounds, and the decoders' lines from their workers, at
	// any time; they are left out here.
	auto fromDecoders = [](const std::string &text) {
		for (const char *part : {"decod", "Decod", "FFMpeg:", "picture", "video format"})
			if (text.find(part) != std::string::npos)
				return true;
		return false;
	};
	auto ours = [&] {
		std::vector<std::string> lines;
		for (const auto &line : log.lines())
			if (line.text.rfind("[obs-lumavey-plugin] ", 0) == 0 &&
			    line.text.rfind("[obs-lumavey-plugin] '", 0) != 0 &&
			    line.text.rfind("[obs-lumavey-plugin] Lumavey Plugin ", 0) != 0 &&
			    line.text.find("Device connection") == std::string::npos && !fromDecoders(line.text))
				lines.push_back(line.text);
		return lines;
	};
	const auto atCreation = ours();
	ASSERT_GE(atCreation.size(), 2u);
	EXPECT_EQ(std::vector<std::string>(atCreation.begin(), atCreation.begin() + 2), construction);

	// Then, on the source's worker, in this order: "None" from the settings,
	// the first refresh choosing the single device and starting it, the
	// manager's state. (A name that arrives later brings another update.)
	ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] deviceManagerDidChangeState 2", 1, 3s));
	const std::vector<std::string> steps = {
		"[obs-lumavey-plugin] Connecting to device: none",
		"[obs-lumavey-plugin] Updated device list",
		std::string("[obs-lumavey-plugin] Connecting to device: ") + kUdidA,
		"[obs-lumavey-plugin] Starting connection controller",
		"[obs-lumavey-plugin] deviceManagerDidChangeState 2",
	};
	const auto lines = ours();
	auto at = lines.begin() + 2;
	for (const auto &step : steps) {
		at = std::find(at, lines.end(), step);
		EXPECT_NE(at, lines.end()) << "missing, or out of order: " << step;
	}
	EXPECT_EQ(log.count("[obs-lumavey-plugin] Creating instance of plugin!", LOG_INFO), 1u);
	EXPECT_GE(log.count("[obs-lumavey-plugin] Connecting to device: none", LOG_DEBUG), 1u);
	EXPECT_GE(log.count("[obs-lumavey-plugin] Starting connection controller", LOG_DEBUG), 1u);
	EXPECT_EQ(log.count("[obs-lumavey-plugin] Loaded Settings", LOG_INFO), 1u);
	EXPECT_GE(log.count("[obs-lumavey-plugin] Updated device list", LOG_INFO), 1u);
	EXPECT_EQ(log.count("[obs-lumavey-plugin] deviceManagerDidChangeState 2", LOG_INFO), 1u);
	EXPECT_EQ(out.count(std::string("Did Add device ") + kUdidA), 1u);
	EXPECT_EQ(out.count("DeviceManager::didChangeState: 2"), 1u);

	// Chosen and stored: the saved scene holds it, and so do the settings
	// from then on.
	EXPECT_EQ(savedUuid(source), kUdidA) << "the single device is chosen and stored";
	ObsData live(obs_source_get_settings(source));
	EXPECT_STREQ(obs_data_get_string(live.get(), "setting_device_uuid"), kUdidA.c_str());

	host->setProgram(source);
	ASSERT_NO_FATAL_FAILURE(expectLivePicture(kPictureTimeout));
	std::string miss;
	EXPECT_TRUE(
		host->waitForFrame([&](const obshost::Frame &f) { return showsPattern(f) && barsMatch(f, &miss); }, 2s))
		<< miss;

	// The tone, from the program's sound after the first ~100 ms.
	host->clear();
	ASSERT_TRUE(testsupport::waitUntil([&] { return host->audio().size() >= 40; }, 5s));
	std::vector<float> samples;
	for (const auto &packet : host->audio())
		samples.insert(samples.end(), packet.channels[0].begin(), packet.channels[0].end());
	samples.erase(samples.begin(), samples.begin() + std::min<size_t>(samples.size(), 4800));
	double sumSquares = 0;
	for (float x : samples)
		sumSquares += double(x) * x;
	EXPECT_GT(std::sqrt(sumSquares / samples.size()), 0.01) << "the program is silent";
	// Block by block (100 ms each): on a busy machine OBS's audio thread may
	// come late and break the sound for a moment, which spreads one block's
	// energy; a sound that is not the tone fails every block.
	std::vector<double> shares;
	for (size_t at = 0; at + 4800 <= samples.size(); at += 4800)
		shares.push_back(toneShare(
			std::vector<float>(samples.begin() + ptrdiff_t(at), samples.begin() + ptrdiff_t(at + 4800)),
			kToneHz, 48000));
	ASSERT_GE(shares.size(), 3u);
	std::sort(shares.begin(), shares.end());
	EXPECT_GT(shares[shares.size() / 2], 0.8) << "the program sound is not the device's tone";
}

TEST_F(PluginSelection, DefaultEmptySelectionChoosesAndStartsNothing)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));

	obs_source_t *source = create(makeSettings({})); // the default: ""
	ASSERT_NE(source, nullptr);
	host->setProgram(source);

	EXPECT_FALSE(waitForPattern(1500ms));
	EXPECT_EQ(savedUuid(source), "");
	EXPECT_EQ(appConnects(), 0u) << "a stream was opened";
	EXPECT_GE(log.count("[obs-lumavey-plugin] Connecting to device: ", LOG_DEBUG), 2u);
	EXPECT_EQ(log.count("[obs-lumavey-plugin] Starting connection controller"), 0u);
}

TEST_F(PluginSelection, TwoDevicesKeepTheSelectionAndSwitchOnChoice)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	sim.attach(deviceConfig(kUdidB, "Ben's iPad"));

	obs_source_t *source = create(makeSettings("null"));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);

	// Two devices: nothing is chosen automatically, not even over time.
	std::this_thread::sleep_for(1500ms);
	EXPECT_EQ(savedUuid(source), "null");
	EXPECT_EQ(appConnects(), 0u);

	select(source, kUdidA);
	ASSERT_TRUE(waitForOpenStreams(kUdidA, 1, kStreamTimeout));
	// Let A's frame numbers run well past where B's will start.
	const auto fromA = waitForPattern(5s, 40);
	ASSERT_TRUE(fromA);

	// The other device: A's stream is closed by us, B's picture shows (B counts from 0).
	select(source, kUdidB);
	ASSERT_TRUE(waitForOpenStreams(kUdidB, 1, kStreamTimeout));
	EXPECT_TRUE(waitForOpenStreams(kUdidA, 0, kStreamTimeout));
	EXPECT_TRUE(sim.sessions(kUdidA).back().closedByPeer);
	EXPECT_TRUE(host->waitForFrame(
		[&](const obshost::Frame &f) {
			auto n = frameNumber(f);
			return n && *n < *fromA;
		},
		kPictureTimeout))
		<< "the picture does not switch to the other device";
	EXPECT_EQ(openStreams(kUdidA), 0u);

	// "None": every stream is stopped and the picture cleared.
	select(source, "null");
	EXPECT_TRUE(waitForOpenStreams(kUdidB, 0, kStreamTimeout));
	host->clear();
	EXPECT_TRUE(waitForBlank(1s)) << "the picture stays after choosing None";
	std::this_thread::sleep_for(1500ms);
	EXPECT_EQ(openStreams(kUdidA) + openStreams(kUdidB), 0u) << "a stream was reopened";
	// Frames rendered before "None" may still have been on their way
	// through OBS's output pipeline at the first clear.
	host->clear();
	EXPECT_FALSE(waitForPattern(200ms));
	EXPECT_GE(log.count("[obs-lumavey-plugin] Connecting to device: none", LOG_DEBUG), 2u);
}

// With exactly one device attached and chosen, "None" given through
// obs_source_update (as a script, a hotkey or a remote control gives it, with
// no properties opened first) deselects: the stream closes, the picture is
// cleared, and the settings say "None". Whether the device was named in the
// settings or chosen by the source itself (and written into the settings on
// OBS's UI thread).
TEST_F(PluginSelection, NoneGivenByAnUpdateDeselectsTheOnlyDevice)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	auto liveUuid = [](obs_source_t *source) {
		ObsData settings(obs_source_get_settings(source));
		return std::string(obs_data_get_string(settings.get(), "setting_device_uuid"));
	};
	const struct {
		const char *name;
		std::string setting;
	} cases[] = {
		{"named in the settings", kUdidA},
		{"chosen by the source", "null"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		obs_source_t *source = create(makeSettings(c.setting));
		ASSERT_NE(source, nullptr);
		host->setProgram(source);
		ASSERT_TRUE(waitForOpenStreams(kUdidA, 1, kStreamTimeout));
		ASSERT_NO_FATAL_FAILURE(expectLivePicture(kPictureTimeout));
		// The settings say what the source shows, once OBS's UI thread has
		// run what the source queued for it.
		EXPECT_TRUE(host->runUiTasksUntil([&] { return liveUuid(source) == kUdidA; }, 3s))
			<< "the settings say \"" << liveUuid(source) << "\"";

		update(source, makeSettings("null"));
		EXPECT_TRUE(waitForOpenStreams(kUdidA, 0, kStreamTimeout)) << "the stream stays open after \"None\"";
		EXPECT_TRUE(waitForBlank(kPictureTimeout)) << "the picture stays after \"None\"";
		std::this_thread::sleep_for(1500ms);
		host->runUiTasks();
		EXPECT_EQ(openStreams(kUdidA), 0u) << "the stream was reopened";
		EXPECT_EQ(liveUuid(source), "null");
		EXPECT_EQ(savedUuid(source), "null");
		host->releaseSource(source);
		ASSERT_TRUE(waitForOpenStreams(kUdidA, 0, kStreamTimeout));
		std::this_thread::sleep_for(300ms); // its frames are through OBS's output pipeline
		host->clear();
	}
}

// Another device plugged in and out while the selected one streams: the
// selection, the stream and the picture are left alone.
TEST_F(PluginSelection, OtherDeviceComingAndGoingLeavesTheStreamAlone)
{
	obs_source_t *source = nullptr;
	ASSERT_NO_FATAL_FAILURE(showLiveDeviceA(source));

	sim.attach(deviceConfig(kUdidB, "Ben's iPad"));
	ASSERT_TRUE(testsupport::waitUntil([&] { return out.count(std::string("Did Add device ") + kUdidB) == 1; },
					   kReplugTimeout));
	sim.detach(kUdidB);
	ASSERT_TRUE(testsupport::waitUntil([&] { return out.count(std::string("Did Remove device ") + kUdidB) == 1; },
					   kReplugTimeout));

	EXPECT_EQ(savedUuid(source), kUdidA);
	EXPECT_EQ(sim.sessions(kUdidA).size(), 1u) << "the selected device's stream was reopened";
	EXPECT_EQ(openStreams(kUdidA), 1u);
	EXPECT_EQ(appConnects(), 1u);
	host->clear();
	EXPECT_TRUE(host->waitForFrame([](const obshost::Frame &f) { return showsPattern(f); }, 1s));
	const auto frames = host->frames();
	EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), showsPattern)) << "the picture was cleared";
}

// ---------------------------------------------------------------------------
// Unplugging and streams that end

using PluginDeviceLoss = PluginTest;

TEST_F(PluginDeviceLoss, UnplugKeepsPictureAndSelectionReplugRestoresIt)
{
	const auto device = deviceConfig(kUdidA, "Anna's iPhone");
	const uint32_t firstHandle = sim.attach(device);
	obs_source_t *source = create(makeSettings("null"));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_NO_FATAL_FAILURE(expectLivePicture(kPictureTimeout));

	sim.detach(kUdidA);
	ASSERT_TRUE(testsupport::waitUntil([&] { return out.count(std::string("Did Remove device ") + kUdidA) == 1; },
					   kReplugTimeout));
	EXPECT_TRUE(waitForOpenStreams(kUdidA, 0, kStreamTimeout));

	// The last picture and the selection stay: once the frames already in
	// OBS's output pipeline are through, every frame shows the same number.
	std::this_thread::sleep_for(500ms);
	host->clear();
	std::this_thread::sleep_for(1s);
	const auto frames = host->frames();
	ASSERT_FALSE(frames.empty());
	const auto frozen = frameNumber(frames.front());
	EXPECT_TRUE(frozen) << "the picture was cleared on unplug";
	for (const auto &frame : frames)
		EXPECT_EQ(frameNumber(frame), frozen);
	EXPECT_EQ(savedUuid(source), kUdidA);
	// The chosen device keeps an item of its own, so that the properties
	// show it rather than "None".
	EXPECT_EQ(deviceItems(source),
		  (std::vector<ListItem>{{"None", "null"}, {"Anna's iPhone (not attached)", kUdidA}}));

	// Plugged back in under a new handle: the picture comes back by itself.
	// Within 2 s of the device being noticed (the next poll, up to a second).
	const uint32_t secondHandle = sim.attach(device);
	EXPECT_NE(secondHandle, firstHandle);
	ASSERT_TRUE(testsupport::waitUntil([&] { return out.count(std::string("Did Add device ") + kUdidA) == 2; },
					   kReplugTimeout));
	ASSERT_NO_FATAL_FAILURE(expectLivePicture(kPictureTimeout));
	EXPECT_EQ(savedUuid(source), kUdidA);
}

TEST_F(PluginDeviceLoss, AppClosingTheStreamIsSurvived)
{
	obs_source_t *source = nullptr;
	ASSERT_NO_FATAL_FAILURE(showLiveDeviceA(source));

	for (bool midPacket : {true, false}) {
		SCOPED_TRACE(midPacket ? "closed in the middle of a packet" : "closed between packets");
		const size_t before = sim.sessions(kUdidA).size();
		const auto last = waitForPattern(1s);
		ASSERT_TRUE(last);
		sim.closeStreams(kUdidA, midPacket);
		ASSERT_TRUE(sim.waitFor(
			[&](const devicesim::Simulator &s) {
				return s.sessions(kUdidA).size() == before + 1 && s.openSessions(kUdidA) == 1;
			},
			kReplugTimeout))
			<< "no new stream after the app closed it";
		EXPECT_FALSE(sim.sessions(kUdidA)[before - 1].closedByPeer);
		EXPECT_TRUE(waitForPattern(kPictureTimeout, *last + 1)) << "the picture does not come back";
	}
}

// The picture comes back by itself after each kind of interruption, soon
// after the event (each is timed from a moment at which the source's
// once-a-second clocks have just ticked, so that only a reaction to the event
// itself is that fast), and the first picture is the first frame of the new
// stream: its opening keyframe, not a later one.
TEST_F(PluginDeviceLoss, PictureComesBackSoonAfterEachInterruption)
{
	constexpr auto kBackWithin = 900ms;
	obs_source_t *source = nullptr;
	ASSERT_NO_FATAL_FAILURE(showLiveDeviceA(source));

	auto afterPoll = [&] {
		const size_t lists = sim.countRequests("ListDevices");
		ASSERT_TRUE(sim.waitFor(
			[&](const devicesim::Simulator &s) { return s.countRequests("ListDevices") > lists; }, 2s));
	};
	auto afterControllerCycle = [&] {
		const std::string line = "[obs-lumavey-plugin] Device connection is already connected. Doing nothing.";
		ASSERT_TRUE(log.waitFor(line, log.count(line) + 1, 2s));
	};
	struct Case {
		const char *name;
		std::function<void()> interrupt; // until just before the event
		std::function<void()> event;
	};
	const Case cases[] = {
		{"re-attach",
		 [&] {
			 sim.detach(kUdidA);
			 ASSERT_TRUE(testsupport::waitUntil(
				 [&] { return out.count(std::string("Did Remove device ") + kUdidA) >= 1; },
				 kReplugTimeout));
			 afterPoll();
		 },
		 [&] {
			 sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
		 }},
		{"app closes and reopens its stream", [&] { afterControllerCycle(); },
		 [&] {
			 sim.closeStreams(kUdidA, false);
		 }},
		{"usbmuxd restart",
		 [&] {
			 sim.stopUsbmuxd();
			 std::this_thread::sleep_for(700ms);
		 },
		 [&] {
			 sim.startUsbmuxd();
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::this_thread::sleep_for(1200ms); // the picture runs for a while
		const size_t before = sim.sessions(kUdidA).size();
		ASSERT_NO_FATAL_FAILURE(c.interrupt());
		const auto event = std::chrono::steady_clock::now();
		c.event();
		ASSERT_TRUE(
			sim.waitFor([&](const devicesim::Simulator &s) { return s.sessions(kUdidA).size() > before; },
				    kStreamTimeout))
			<< "no new stream";
		// The new stream's first frame number: everything sent since it opened.
		const auto opened = sim.sessions(kUdidA)[before].opened;
		std::optional<uint32_t> first;
		ASSERT_TRUE(sim.waitFor(
			[&](const devicesim::Simulator &s) {
				for (const auto &f : s.sentFrames(kUdidA))
					if (f.sent >= opened) {
						first = f.frameNumber;
						return true;
					}
				return false;
			},
			kStreamTimeout));
		std::optional<uint32_t> shown;
		const bool back = host->waitForFrame(
			[&](const obshost::Frame &f) {
				auto n = frameNumber(f);
				if (n && *n >= *first &&
				    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(f.arrivalNs)) >=
					    event)
					shown = n;
				return shown.has_value();
			},
			3s);
		ASSERT_TRUE(back) << "the picture does not come back";
		const auto took = std::chrono::steady_clock::now() - event;
		EXPECT_LT(took, kBackWithin) << "back after " << took / 1ms << " ms";
		// The program shows one of the stream's first frames (a render tick may
		// fall between two of them), not one after a later keyframe.
		EXPECT_LE(*shown, *first + 2) << "first picture " << *shown << ", the stream began at " << *first;
	}
}

// ---------------------------------------------------------------------------
// Activity, reconnecting

class PluginActivity : public PluginTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PluginActivity, HidingTheSourceFollowsDisconnectOnInactive)
{
	const bool disconnectOnInactive = GetParam();
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	obs_source_t *source = create(makeSettings(kUdidA, disconnectOnInactive));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_TRUE(waitForOpenStreams(kUdidA, 1, kStreamTimeout));
	ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] Activating", 1, kCallbackTimeout));

	host->setProgram(nullptr);
	ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] Deactivating", 1, kCallbackTimeout));
	if (disconnectOnInactive) {
		EXPECT_TRUE(waitForOpenStreams(kUdidA, 0, kStreamTimeout)) << "the stream stays open while hidden";
		EXPECT_TRUE(sim.sessions(kUdidA).back().closedByPeer);
		std::this_thread::sleep_for(1500ms);
		EXPECT_EQ(openStreams(kUdidA), 0u) << "reconnected while hidden";
	} else {
		std::this_thread::sleep_for(1500ms);
		EXPECT_EQ(openStreams(kUdidA), 1u);
		EXPECT_EQ(sim.sessions(kUdidA).size(), 1u) << "the stream was closed while hidden";
	}

	host->setProgram(source);
	ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] Activating", 2, kCallbackTimeout));
	EXPECT_TRUE(waitForOpenStreams(kUdidA, 1, kStreamTimeout));
	EXPECT_EQ(sim.sessions(kUdidA).size(), disconnectOnInactive ? 2u : 1u);
	host->clear();
	EXPECT_NO_FATAL_FAILURE(expectLivePicture(kPictureTimeout));
}

INSTANTIATE_TEST_SUITE_P(DisconnectOnInactive, PluginActivity, ::testing::Values(true, false),
			 [](const auto &info) { return info.param ? "On" : "Off"; });

using PluginActivityOption = PluginTest;

// The option changed while the source is not active takes effect at once:
// ticked, the open stream closes; unticked, it opens again; the source stays
// hidden throughout.
TEST_F(PluginActivityOption, ChangedWhileHiddenTakesEffectAtOnce)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	obs_source_t *source = create(makeSettings(kUdidA, false));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_TRUE(waitForOpenStreams(kUdidA, 1, kStreamTimeout));
	ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] Activating", 1, kCallbackTimeout));
	host->setProgram(nullptr);
	ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] Deactivating", 1, kCallbackTimeout));
	std::this_thread::sleep_for(500ms);
	ASSERT_EQ(openStreams(kUdidA), 1u) << "closed while hidden with the option off";

	update(source, makeSettings(kUdidA, true));
	EXPECT_TRUE(waitForOpenStreams(kUdidA, 0, kStreamTimeout)) << "ticked while hidden: the stream stays open";
	EXPECT_TRUE(sim.sessions(kUdidA).back().closedByPeer);

	update(source, makeSettings(kUdidA, false));
	EXPECT_TRUE(waitForOpenStreams(kUdidA, 1, kStreamTimeout)) << "unticked while hidden: no stream";
	EXPECT_EQ(log.count("[obs-lumavey-plugin] Activating"), 1u) << "the source was shown meanwhile";
}

constexpr uint32_t kMarkA = 1, kMarkB = 2;

devicesim::DeviceConfig markedDevice(const std::string &udid, const std::string &name, uint32_t mark)
{
	devicesim::DeviceConfig device = deviceConfig(udid, name);
	device.stream.pictureMark = mark;
	return device;
}

// The device mark the picture carries, if it shows the test pattern.
std::optional<uint32_t> markOf(const obshost::Frame &f)
{
	auto n = frameNumber(f);
	if (!n)
		return {};
	return *n >> 12;
}

size_t picturesMarked(const std::vector<obshost::Frame> &frames, uint32_t mark)
{
	return std::count_if(frames.begin(), frames.end(), [&](const auto &f) { return markOf(f) == mark; });
}

// Two devices whose pictures tell them apart: the source shows A, then is
// switched to B.
class PluginSwitchTest : public PluginTest {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(PluginTest::SetUp());
		sim.attach(markedDevice(kUdidA, "Anna's iPhone", kMarkA));
		sim.attach(markedDevice(kUdidB, "Ben's iPad", kMarkB));
	}

	// Shows the source until A's picture is on the program, then a few more
	// of A's pictures, so that its texture is the one libobs keeps.
	void showA(obs_source_t *source)
	{
		host->setProgram(source);
		ASSERT_TRUE(host->waitForFrame([&](const obshost::Frame &f) { return markOf(f) == kMarkA; }, 5s))
			<< "device A's picture does not show";
		std::this_thread::sleep_for(500ms);
	}

	void hide()
	{
		host->setProgram(nullptr);
		ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] Deactivating", 1, kCallbackTimeout));
	}

	// Shows the source again; in frames, what the program showed in the
	// 1.5 s after it was activated.
	void showAgain(obs_source_t *source, std::vector<obshost::Frame> &frames)
	{
		host->clear();
		host->setProgram(source);
		ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] Activating", 2, kCallbackTimeout));
		std::this_thread::sleep_for(1500ms);
		frames = host->frames();
	}

	static void expectNoPictureOfA(const std::vector<obshost::Frame> &frames)
	{
		const size_t fromA = picturesMarked(frames, kMarkA);
		EXPECT_EQ(fromA, 0u) << "device A's picture in " << fromA << " of " << frames.size()
				     << " program frames after the switch";
	}
};

// A device chosen while the source is off the program: once it is back on,
// the program never shows the previous device's picture, whether the new
// device streams, sends nothing yet or refuses the app's port, in either
// latency mode and with either disconnect-on-inactive setting.
// StreamsThenStalls: B's pictures reach libobs while the source is hidden
// (so none of them is drawn), then B goes quiet before it is shown.
enum class Answer { Streams, Stalls, Refuses, StreamsThenStalls };

struct HiddenSwitchCase {
	const char *name;
	int latency; // 0 Normal, 1 Low
	bool disconnectOnInactive;
	Answer answer;
};

class PluginHiddenSwitch : public PluginSwitchTest, public ::testing::WithParamInterface<HiddenSwitchCase> {};

TEST_P(PluginHiddenSwitch, OldPictureNeverShowsAfterTheSwitch)
{
	const HiddenSwitchCase &c = GetParam();
	if (c.answer == Answer::Stalls)
		sim.setStalled(kUdidB, true);
	if (c.answer == Answer::Refuses)
		sim.setPortRefused(kUdidB, devicesim::kAppPort, true);

	obs_source_t *source = create(makeSettings(kUdidA, c.disconnectOnInactive, c.latency));
	ASSERT_NE(source, nullptr);
	ASSERT_NO_FATAL_FAILURE(showA(source));

	ASSERT_NO_FATAL_FAILURE(hide());
	std::this_thread::sleep_for(300ms);
	select(source, kUdidB);
	if (c.answer != Answer::Refuses && !c.disconnectOnInactive) {
		EXPECT_TRUE(waitForOpenStreams(kUdidB, 1, kStreamTimeout));
	}
	EXPECT_TRUE(waitForOpenStreams(kUdidA, 0, kStreamTimeout));
	std::this_thread::sleep_for(2s);
	if (c.answer == Answer::StreamsThenStalls) {
		sim.setStalled(kUdidB, true);
		std::this_thread::sleep_for(500ms);
	}

	std::vector<obshost::Frame> frames;
	ASSERT_NO_FATAL_FAILURE(showAgain(source, frames));
	expectNoPictureOfA(frames);
	const size_t fromB = picturesMarked(frames, kMarkB);
	if (c.answer == Answer::Streams) {
		EXPECT_GT(fromB, 0u) << "device B's picture does not show";
	} else if (c.answer != Answer::StreamsThenStalls) {
		EXPECT_EQ(fromB, 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Variants, PluginHiddenSwitch,
	::testing::Values(HiddenSwitchCase{"LowStaysStalls", 1, false, Answer::Stalls},
			  HiddenSwitchCase{"LowStaysRefuses", 1, false, Answer::Refuses},
			  HiddenSwitchCase{"LowStaysStreams", 1, false, Answer::Streams},
			  HiddenSwitchCase{"LowDisconnectsStalls", 1, true, Answer::Stalls},
			  HiddenSwitchCase{"LowDisconnectsStreams", 1, true, Answer::Streams},
			  HiddenSwitchCase{"LowStaysStreamsThenStalls", 1, false, Answer::StreamsThenStalls},
			  HiddenSwitchCase{"NormalStaysStalls", 0, false, Answer::Stalls},
			  HiddenSwitchCase{"NormalStaysStreamsThenStalls", 0, false, Answer::StreamsThenStalls},
			  HiddenSwitchCase{"NormalStaysStreams", 0, false, Answer::Streams},
			  HiddenSwitchCase{"NormalDisconnectsStalls", 0, true, Answer::Stalls},
			  HiddenSwitchCase{"NormalDisconnectsStreams", 0, true, Answer::Streams}),
	[](const auto &info) { return std::string(info.param.name); });

// A device chosen while the source is shown, and the source hidden before
// the new device's first picture: its pictures reach libobs only while it is
// hidden, then it goes quiet. Shown again, the program never shows the
// previous device's picture.
using PluginShownSwitch = PluginSwitchTest;

TEST_F(PluginShownSwitch, HiddenBeforeTheNewDevicesFirstPicture)
{
	sim.setStalled(kUdidB, true);
	obs_source_t *source = create(makeSettings(kUdidA, false, 1));
	ASSERT_NE(source, nullptr);
	ASSERT_NO_FATAL_FAILURE(showA(source));

	select(source, kUdidB);
	ASSERT_TRUE(waitForOpenStreams(kUdidB, 1, kStreamTimeout));
	std::this_thread::sleep_for(300ms);
	ASSERT_NO_FATAL_FAILURE(hide());
	sim.setStalled(kUdidB, false);
	std::this_thread::sleep_for(1500ms);
	sim.setStalled(kUdidB, true);
	std::this_thread::sleep_for(500ms);

	std::vector<obshost::Frame> frames;
	ASSERT_NO_FATAL_FAILURE(showAgain(source, frames));
	expectNoPictureOfA(frames);
}

using PluginReconnect = PluginTest;

TEST_F(PluginReconnect, ButtonClosesAndReopensTheStreamAndClearsThePicture)
{
	obs_source_t *source = nullptr;
	ASSERT_NO_FATAL_FAILURE(showLiveDeviceA(source));

	// The device sends nothing on this and the next stream, so the cleared
	// picture stays visible until it is let go.
	sim.setStalled(kUdidA, true);
	EXPECT_FALSE(press(source, "setting_button_connect_to_device"));
	ASSERT_TRUE(sim.waitFor(
		[](const devicesim::Simulator &s) {
			return s.sessions(kUdidA).size() == 2 && s.openSessions(kUdidA) == 1;
		},
		kStreamTimeout));
	EXPECT_TRUE(sim.sessions(kUdidA)[0].closedByPeer);
	host->clear();
	EXPECT_TRUE(waitForBlank(1s)) << "the picture was not cleared";

	sim.setStalled(kUdidA, false);
	host->clear();
	EXPECT_NO_FATAL_FAILURE(expectLivePicture(kPictureTimeout));
}

// ---------------------------------------------------------------------------
// Copies of a source

using PluginCopies = PluginTest;

// A source is never duplicated (Paste (Duplicate), Studio Mode's duplicated
// sources): a copy would open a second stream from the same device. OBS
// hands out the source itself, and the device keeps one stream.
TEST_F(PluginCopies, DuplicatingGivesTheSourceItself)
{
	obs_source_t *source = nullptr;
	ASSERT_NO_FATAL_FAILURE(showLiveDeviceA(source));
	for (bool createPrivate : {false, true}) {
		obs_source_t *copy = obs_source_duplicate(source, "camera 2", createPrivate);
		EXPECT_EQ(copy, source) << (createPrivate ? "private copy" : "copy");
		obs_source_release(copy);
	}
	std::this_thread::sleep_for(1500ms);
	EXPECT_EQ(sim.sessions(kUdidA).size(), 1u);
	EXPECT_EQ(out.count(std::string("Did Add device ") + kUdidA), 1u) << "a second camera source was made";
}

// ---------------------------------------------------------------------------
// Packet routing

using PluginRouting = PluginTest;

// A picture numbered 0xBEEF, sent as a packet of each type while the device
// sends nothing else (so a picture that reaches the decoder stays on screen):
// only type 101 may show it. The other types must not reach a decoder (the
// audio decoder would report it as an error) nor disturb the stream.
TEST_F(PluginRouting, OnlyVideoPacketsReachTheVideoDecoder)
{
	constexpr uint32_t kProbeNumber = 0xBEEF;
	devicesim::VideoEncoder encoder(kWidth, kHeight, kFps, 1500, kFps);
	ASSERT_TRUE(encoder.ok());
	const std::vector<uint8_t> probe = encoder.encode(kProbeNumber);
	ASSERT_TRUE(encoder.lastWasKeyframe());

	obs_source_t *source = nullptr;
	ASSERT_NO_FATAL_FAILURE(showLiveDeviceA(source));

	auto showsProbe = [&](const obshost::Frame &f) {
		return frameNumber(f) == kProbeNumber;
	};
	sim.setStalled(kUdidA, true);
	for (uint32_t type : {0u, 100u, 103u, 0xFFFFFFFFu})
		sim.sendRaw(kUdidA, appPacket(type, 7, probe));
	EXPECT_FALSE(host->waitForFrame(showsProbe, 1500ms)) << "a packet of another type showed as video";
	EXPECT_EQ(log.countPrefix("[obs-lumavey-plugin] Error decoding"), 0u)
		<< "a packet of another type reached a decoder";
	EXPECT_EQ(log.countPrefix("[obs-lumavey-plugin] Exception caught"), 0u);

	// The stream goes on undisturbed.
	const auto last = waitForPattern(1s);
	ASSERT_TRUE(last);
	sim.setStalled(kUdidA, false);
	EXPECT_TRUE(waitForPattern(kPictureTimeout, *last + 3)) << "the stream was disturbed";

	// The probe itself works: as a video packet it shows.
	sim.setStalled(kUdidA, true);
	sim.sendRaw(kUdidA, appPacket(101, 7, probe));
	EXPECT_TRUE(host->waitForFrame(showsProbe, 2s)) << "the probe picture never showed as a video packet";
}

// ---------------------------------------------------------------------------
// Teardown

using PluginTeardown = PluginTest;

TEST_F(PluginTeardown, RemovingTheSourceWhileStreamingStopsEverything)
{
	// As fast as the simulator can encode: packets keep arriving while the
	// source is torn down, so one that got through to a decoder already gone
	// would be caught by the sanitizers.
	auto device = deviceConfig(kUdidA, "Anna's iPhone");
	device.stream.realtime = false;
	sim.attach(device);
	// Threads that libobs starts for a first source of its own, made here so they are counted in.
	obs_source_t *warmUp = create(makeSettings({}));
	ASSERT_NE(warmUp, nullptr);
	// Its first refresh runs after create has returned; its controller is made then.
	ASSERT_TRUE(
		testsupport::waitUntil([&] { return out.count(std::string("Did Add device ") + kUdidA) == 1; }, 3s));
	host->releaseSource(warmUp);
	ASSERT_TRUE(testsupport::waitUntil(
		[&] { return out.countPrefix("DeviceApplicationConnectionController::~") == 1; }, 2s));
	const size_t threadsBefore = threadCount();

	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_NO_FATAL_FAILURE(expectLivePicture(kFastStreamPictureTimeout));
	EXPECT_GT(threadCount(), threadsBefore);

	// libobs destroys a released source on a thread of its own; the source's
	// threads (polling, controller, receive, both decoders) are gone once
	// its destroy callback has returned.
	const auto start = std::chrono::steady_clock::now();
	host->releaseSource(source);
	EXPECT_TRUE(testsupport::waitUntil([&] { return threadCount() <= threadsBefore; }, 2500ms))
		<< threadCount() << " threads, " << threadsBefore << " before the source";
	const auto tookMs =
		std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
	std::cerr << "removing the source took " << tookMs << " ms\n";
	EXPECT_TRUE(waitForOpenStreams(kUdidA, 0, kStreamTimeout));
	EXPECT_TRUE(sim.sessions(kUdidA).back().closedByPeer);
	EXPECT_EQ(out.countPrefix("DeviceApplicationConnectionController::~"), 2u);

	// Nothing of it reaches the program afterwards (once the frames already
	// in OBS's output pipeline are through).
	std::this_thread::sleep_for(300ms);
	host->clear();
	EXPECT_FALSE(waitForPattern(1s));
}

// The whole host process, as OBS quits: against a usbmuxd that accepts and
// never answers, libusbmuxd's calls wait up to 10 s; the module's exit does
// not wait for them.
TEST(PluginExit, HostQuitsAsSoonWhileUsbmuxdNeverAnswers)
{
	devicesim::Simulator sim;
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
	const std::string command = std::string(OBSHOST_PROGRAM) + " --module " + LUMAVEY_MODULE_PATH + " --data " +
				    LUMAVEY_MODULE_DATA_PATH +
				    " --source lumavey-source --settings '{\"setting_device_uuid\": \"null\"}'"
				    " --seconds 2 >/dev/null 2>&1";
	auto timedRun = [&] {
		const auto start = std::chrono::steady_clock::now();
		EXPECT_NE(std::system(command.c_str()), -1);
		return std::chrono::steady_clock::now() - start;
	};
	const auto healthy = timedRun();
	sim.setUsbmuxdHung(true);
	const auto hung = timedRun();
	// Waiting for libusbmuxd would add its 5 s connect and 10 s list time-outs;
	// a loaded machine under ThreadSanitizer varies a whole run by 2 s.
	EXPECT_LT(hung - healthy, 3500ms)
		<< "healthy " << std::chrono::duration_cast<std::chrono::milliseconds>(healthy).count()
		<< " ms, usbmuxd never answering "
		<< std::chrono::duration_cast<std::chrono::milliseconds>(hung).count() << " ms";
	sim.setUsbmuxdHung(false);
}

} // namespace
