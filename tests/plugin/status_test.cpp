// SPDX-License-Identifier: GPL-2.0-or-later
// The camera source's status in the real libobs (the OBS test host, under X),
// fed by the device simulator through the real libusbmuxd and
// libimobiledevice: the status line of the source's properties in each state
// that the simulator's faults bring about, the log lines that tell what
// happens and how often they come, the device list's labels, and open
// properties that follow the list and the status.

#include "module_test.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <obs.h>

using namespace std::chrono_literals;

namespace {

using namespace plugintest;

// The devices of these tests stream at 1,000 kbit/s.
const StreamLook kLook{.bitrateKbps = 1000};

// A status that follows a fault: the device list's next poll (up to 1 s),
// a stall's 2 s, the controller's next cycle (up to 1 s), the status
// thread's look (250 ms), and a loaded machine.
constexpr auto kStatusTimeout = 8s;

const std::string kAnna = "Anna's iPhone (" + kUdidA + ")";
const std::string kStatusLine = "[obs-lumavey-plugin] 'camera': ";

// The settings of these tests: the option always written out, off unless asked.
ObsData settingsFor(const std::optional<std::string> &uuid, bool disconnectOnInactive = false)
{
	return makeSettings(uuid, disconnectOnInactive);
}

void choose(obs_source_t *source, const std::string &uuid)
{
	PluginHost::update(source, settingsFor(uuid));
}

// What the status line shows, as the properties of the source give it.
struct Shown {
	std::string text;
	obs_text_info_type look = OBS_TEXT_INFO_NORMAL;
	bool present = false;
};

// An expected status line: the text exactly, or a pattern.
struct Expected {
	std::string text;
	obs_text_info_type look = OBS_TEXT_INFO_NORMAL;
	bool pattern = false;

	bool matches(const Shown &shown) const
	{
		if (!shown.present || shown.look != look)
			return false;
		return pattern ? std::regex_match(shown.text, std::regex(text)) : shown.text == text;
	}
};

// The en-US texts, as a user reads them.
namespace texts {

const Expected unreachable{"usbmuxd cannot be reached, so no iPhone or iPad can be found. Install and start it "
			   "(Debian: apt install usbmuxd; it starts when a device is plugged in, or run: systemctl "
			   "start usbmuxd).",
			   OBS_TEXT_INFO_ERROR};
const Expected noDevice{
	"No iPhone or iPad is attached. Plug it in with its USB cable, unlock it and answer “Trust” on it.",
	OBS_TEXT_INFO_WARNING};
const Expected notChosen{"No device is chosen yet. Pick your device in the “iOS Device” list.", OBS_TEXT_INFO_WARNING};
const Expected noneChosen{"“None” is chosen. Pick your device in the “iOS Device” list.", OBS_TEXT_INFO_WARNING};

Expected notAttached(const std::string &device)
{
	return {device + " is not attached. Plug it in, unlock it and answer “Trust”, or pick another device in the "
			 "“iOS Device” list.",
		OBS_TEXT_INFO_WARNING};
}

const Expected inactive{"Not connected while the source is not active (“Disconnect when the source is not active” is "
			"on). Show the source to connect.",
			OBS_TEXT_INFO_NORMAL};
// Not active, but shown: on Studio Mode's preview only.
const Expected inactiveShown{"Not connected while the source is shown but not on the program (“Disconnect when the "
			     "source is not active” is on). It connects when it goes on the program.",
			     OBS_TEXT_INFO_NORMAL};
const Expected connecting{"Connecting to Anna's iPhone…"};
const Expected portRefused{"Anna's iPhone is attached, but its camera app is not answering. Open the companion app on "
			   "the device and keep it in front.",
			   OBS_TEXT_INFO_WARNING};
const Expected closedByDevice{
	"Anna's iPhone closed the stream. Reconnecting… Keep the companion app open and in front.",
	OBS_TEXT_INFO_WARNING};
const Expected outOfStep{"The stream from Anna's iPhone was out of step. Reconnecting…", OBS_TEXT_INFO_WARNING};
// The time since the last data, in whole seconds: 2 or more.
const Expected stalled{"No data from Anna's iPhone for ([2-9]|[1-9][0-9]+) s\\. Unlock the device and keep the "
		       "companion app in front\\.",
		       OBS_TEXT_INFO_WARNING, true};
// The same once it has lasted 12 s: the time counts up.
const Expected stalledFor12s{"No data from Anna's iPhone for (1[2-9]|[2-9][0-9]) s\\. Unlock the device and keep the "
			     "companion app in front\\.",
			     OBS_TEXT_INFO_WARNING, true};
Expected shared(const std::string &other)
{
	return {"Anna's iPhone is also shown by “" + other +
			"”. Its app may serve only one stream at a time: show the device in one source, and add "
			"that source to other scenes with Paste (Reference).",
		OBS_TEXT_INFO_WARNING};
}

// The measured rate within a loose band: a loaded machine decodes late.
const Expected streaming{"Streaming 640x360, (2[0-9]|3[0-9]) fps; audio 48 kHz stereo", OBS_TEXT_INFO_NORMAL, true};

} // namespace texts

// The module's fixture, with readings of the status line, the device list
// and the status lines of the log.
class StatusTest : public ModuleTest {
protected:
	static Shown shown(obs_source_t *source)
	{
		ObsProperties props(obs_source_properties(source));
		obs_property_t *line = obs_properties_get(props.get(), "status");
		if (!line)
			return {};
		return {obs_property_description(line), obs_property_text_info_type(line), true};
	}

	// Waits until the status line shows what is expected; says what it showed meanwhile.
	static ::testing::AssertionResult showsStatus(obs_source_t *source, const Expected &expected,
						      std::chrono::milliseconds timeout = kStatusTimeout)
	{
		std::vector<std::string> seen;
		const bool ok = testsupport::waitUntil(
			[&] {
				const Shown now = shown(source);
				if (seen.empty() || seen.back() != now.text)
					seen.push_back(now.text);
				return expected.matches(now);
			},
			timeout);
		if (ok)
			return ::testing::AssertionSuccess();
		auto failure = ::testing::AssertionFailure()
			       << "expected \"" << expected.text << "\"; the status showed:";
		for (const auto &text : seen)
			failure << "\n  \"" << text << "\"";
		return failure;
	}

	// The list once the source's first device refresh, which runs after
	// create has returned, has come through.
	static ::testing::AssertionResult listsEventually(obs_source_t *source, const std::vector<ListItem> &expected)
	{
		if (testsupport::waitUntil([&] { return deviceItems(source) == expected; }, kStatusTimeout))
			return ::testing::AssertionSuccess();
		::testing::AssertionResult failure = ::testing::AssertionFailure();
		failure << "the device list shows";
		for (const auto &item : deviceItems(source))
			failure << " {" << item.name << ", " << item.value << "}";
		return failure;
	}

	// The source's status lines, without their prefix.
	std::vector<testsupport::LogLine> statusLines() const
	{
		std::vector<testsupport::LogLine> lines;
		for (auto line : log.lines()) {
			if (line.text.rfind(kStatusLine, 0) != 0)
				continue;
			line.text.erase(0, kStatusLine.size());
			lines.push_back(std::move(line));
		}
		return lines;
	}

	size_t statusLinesWith(const std::string &part) const
	{
		size_t n = 0;
		for (const auto &line : statusLines())
			n += line.text.find(part) != std::string::npos ? 1 : 0;
		return n;
	}

	bool waitForStatusLine(const std::string &part, std::chrono::milliseconds timeout = kStatusTimeout) const
	{
		return testsupport::waitUntil([&] { return statusLinesWith(part) > 0; }, timeout);
	}
};

// ---------------------------------------------------------------------------
// The status line in each state

// One state after another: what is done, then the status line that must follow.
struct Step {
	const char *what;
	std::function<void(devicesim::Simulator &, obshost::Host &, obs_source_t *)> act;
	Expected expected;
	std::string logged = {}; // a part of the status line that the log then tells, if any
	std::chrono::milliseconds timeout = kStatusTimeout;
};

struct StateCase {
	const char *name;
	std::function<void(devicesim::Simulator &)> before; // before the source is created
	std::optional<std::string> uuid;                    // its setting; none: the default
	bool disconnectOnInactive;
	std::vector<Step> steps;
};

std::ostream &operator<<(std::ostream &out, const StateCase &c)
{
	return out << c.name;
}

void attachAnna(devicesim::Simulator &sim)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone", kLook));
}

const auto nothing = [](devicesim::Simulator &, obshost::Host &, obs_source_t *) {
};

const StateCase kStateCases[] = {
	{"UsbmuxdOffThenOn",
	 [](devicesim::Simulator &sim) {
		 attachAnna(sim);
		 sim.setUsbmuxdAvailable(false);
	 },
	 "null",
	 false,
	 {
		 {"usbmuxd does not answer", nothing, texts::unreachable, "usbmuxd cannot be reached"},
		 {"usbmuxd back: the single device is found and chosen by itself",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { sim.setUsbmuxdAvailable(true); },
		  texts::streaming, "usbmuxd can be reached again"},
	 }},
	{"NoDeviceThenOne",
	 [](devicesim::Simulator &) {},
	 "null",
	 false,
	 {
		 {"nothing attached", nothing, texts::noDevice, "no iPhone or iPad attached"},
		 {"a device plugged in",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { attachAnna(sim); },
		  texts::streaming},
	 }},
	{"NewSourceWithADevice",
	 attachAnna,
	 std::nullopt,
	 false,
	 {
		 {"a new source: nothing chosen yet", nothing, texts::notChosen,
		  "no device chosen yet: pick one in the source's properties"},
		 {"the device picked in the list",
		  [](devicesim::Simulator &, obshost::Host &, obs_source_t *source) { choose(source, kUdidA); },
		  texts::streaming},
	 }},
	{"NoneWithTwoDevices",
	 [](devicesim::Simulator &sim) {
		 attachAnna(sim);
		 sim.attach(deviceConfig(kUdidB, "Ben's iPad", kLook));
	 },
	 "null",
	 false,
	 {
		 {"two devices and \"None\"", nothing, texts::noneChosen, "\"None\" chosen: no device is connected"},
	 }},
	{"ChosenDeviceNotAttached",
	 attachAnna,
	 kUdidB,
	 false,
	 {
		 {"the chosen device was never seen: by its UDID", nothing, texts::notAttached(kUdidB),
		  kUdidB + " is not attached"},
		 {"it is plugged in",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) {
			  sim.attach(deviceConfig(kUdidB, "Ben's iPad", kLook));
		  },
		  {"Streaming 640x360, (2[0-9]|3[0-9]) fps; audio 48 kHz stereo", OBS_TEXT_INFO_NORMAL, true}},
	 }},
	{"PortRefused",
	 [](devicesim::Simulator &sim) {
		 attachAnna(sim);
		 sim.setPortRefused(kUdidA, devicesim::kAppPort, true);
	 },
	 kUdidA,
	 false,
	 {
		 {"the app does not listen", nothing, texts::portRefused,
		  "is attached, but its app is not answering on port 2345"},
		 {"the app opened",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) {
			  sim.setPortRefused(kUdidA, devicesim::kAppPort, false);
		  },
		  texts::streaming},
	 }},
	{"StalledFromTheStart",
	 [](devicesim::Simulator &sim) {
		 attachAnna(sim);
		 sim.setStalled(kUdidA, true);
	 },
	 kUdidA,
	 false,
	 {
		 {"connecting", nothing, texts::connecting},
		 {"the open stream sends nothing", nothing, texts::stalled,
		  "no data from " + kAnna + " for 2 s (stalled)"},
		 {"it sends",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { sim.setStalled(kUdidA, false); },
		  texts::streaming},
	 }},
	{"StallWhileStreaming",
	 attachAnna,
	 kUdidA,
	 false,
	 {
		 {"streaming", nothing, texts::streaming},
		 {"the device stops sending",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { sim.setStalled(kUdidA, true); },
		  texts::stalled, "stream lost: stalled, no data for 2 s"},
		 {"still nothing 12 s after it stopped", nothing, texts::stalledFor12s, {}, 12s + kStatusTimeout},
		 {"and sends again",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { sim.setStalled(kUdidA, false); },
		  texts::streaming, "stream resumed"},
	 }},
	{"Detach",
	 attachAnna,
	 kUdidA,
	 false,
	 {
		 {"streaming", nothing, texts::streaming},
		 {"unplugged", [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { sim.detach(kUdidA); },
		  texts::notAttached("Anna's iPhone"), "stream lost: the device was detached"},
		 {"plugged in again",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { attachAnna(sim); },
		  texts::streaming},
	 }},
	// The stream that follows sends nothing, so the reconnecting state lasts
	// long enough to be read.
	{"OutOfStep",
	 attachAnna,
	 kUdidA,
	 false,
	 {
		 {"streaming", nothing, texts::streaming},
		 {"a header with a payload size no packet has",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) {
			  sim.setStalled(kUdidA, true);
			  sim.sendHugeHeader(kUdidA);
		  },
		  texts::outOfStep, "stream lost: out of step"},
		 {"the next stream sends",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { sim.setStalled(kUdidA, false); },
		  texts::streaming},
	 }},
	{"ClosedByTheDevice",
	 attachAnna,
	 kUdidA,
	 false,
	 {
		 {"streaming", nothing, texts::streaming},
		 {"the app closes its stream",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) {
			  sim.setStalled(kUdidA, true);
			  sim.closeStreams(kUdidA, true);
		  },
		  texts::closedByDevice, "stream lost: the device closed it"},
		 {"the next stream sends",
		  [](devicesim::Simulator &sim, obshost::Host &, obs_source_t *) { sim.setStalled(kUdidA, false); },
		  texts::streaming},
	 }},
	{"InactiveWithDisconnectOnInactive",
	 attachAnna,
	 kUdidA,
	 true,
	 {
		 {"streaming", nothing, texts::streaming},
		 {"the source hidden",
		  [](devicesim::Simulator &, obshost::Host &host, obs_source_t *) { host.setProgram(nullptr); },
		  texts::inactive, "not connected while the source is not active"},
		 {"shown again",
		  [](devicesim::Simulator &, obshost::Host &host, obs_source_t *source) { host.setProgram(source); },
		  texts::streaming},
	 }},
	// Studio Mode: the source in the preview only is shown but not active.
	{"PreviewOnlyWithDisconnectOnInactive",
	 attachAnna,
	 kUdidA,
	 true,
	 {
		 {"streaming", nothing, texts::streaming},
		 {"in the preview, off the program",
		  [](devicesim::Simulator &, obshost::Host &host, obs_source_t *source) {
			  obs_source_inc_showing(source);
			  host.setProgram(nullptr);
		  },
		  texts::inactiveShown, "not connected while the source is not active"},
		 {"off the preview too",
		  [](devicesim::Simulator &, obshost::Host &, obs_source_t *source) { obs_source_dec_showing(source); },
		  texts::inactive},
		 {"in the preview again, then on the program",
		  [](devicesim::Simulator &, obshost::Host &host, obs_source_t *source) {
			  obs_source_inc_showing(source);
			  host.setProgram(source);
			  obs_source_dec_showing(source);
		  },
		  texts::streaming},
	 }},
};

class StatusStates : public StatusTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StatusStates, TheStatusLineFollowsTheDevice)
{
	const StateCase &c = GetParam();
	c.before(sim);
	obs_source_t *source = create(settingsFor(c.uuid, c.disconnectOnInactive));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	for (const Step &step : c.steps) {
		SCOPED_TRACE(step.what);
		step.act(sim, *host, source);
		ASSERT_TRUE(showsStatus(source, step.expected, step.timeout));
		if (!step.logged.empty()) {
			EXPECT_TRUE(waitForStatusLine(step.logged))
				<< "the log does not tell \"" << step.logged << "\"";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(PluginStatus, StatusStates, ::testing::ValuesIn(kStateCases),
			 [](const auto &info) { return std::string(info.param.name); });

// The rate shown while a 30 fps stream plays: 30 at every look for 12 s,
// wherever the status rounds fall between the pictures and however late a
// picture comes on a loaded machine.
using PluginStatusRate = StatusTest;

TEST_F(PluginStatusRate, TheRateShownStaysAtTheStreamsRate)
{
	attachAnna(sim);
	obs_source_t *source = create(settingsFor(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	const Expected measured{"Streaming 640x360, [0-9]+ fps; audio 48 kHz stereo", OBS_TEXT_INFO_NORMAL, true};
	ASSERT_TRUE(showsStatus(source, measured));

	const std::regex rate("Streaming 640x360, ([0-9]+) fps; .*");
	std::map<int, int> readings; // rate shown: how many looks showed it
	const auto end = std::chrono::steady_clock::now() + 12s;
	while (std::chrono::steady_clock::now() < end) {
		const std::string text = shown(source).text;
		std::smatch match;
		if (std::regex_match(text, match, rate))
			readings[std::stoi(match[1].str())]++;
		std::this_thread::sleep_for(100ms);
	}
	ASSERT_FALSE(readings.empty()) << "the stream never showed its rate";
	std::string shownRates;
	for (const auto &[fps, looks] : readings)
		shownRates += " " + std::to_string(fps) + " fps (" + std::to_string(looks) + " looks)";
	EXPECT_EQ(readings.size(), 1u) << "shown:" << shownRates;
	EXPECT_EQ(readings.begin()->first, kFps) << "shown:" << shownRates;
}

// Two sources take one device whose app serves one stream at a time, so each
// new stream of one drops the other's. Each status says which other source
// shows the device, rather than blaming the device, and the log tells it
// once, not stream by stream. With the other source gone, the first streams
// again.
using PluginStatusSharedDevice = StatusTest;

TEST_F(PluginStatusSharedDevice, EachSourceSaysWhoElseShowsTheDevice)
{
	attachAnna(sim);
	sim.setOneStreamAtATime(kUdidA, true);
	obs_source_t *first = create(settingsFor(kUdidA));
	ASSERT_NE(first, nullptr);
	host->setProgram(first);
	ASSERT_TRUE(showsStatus(first, texts::streaming));

	const auto secondMade = std::chrono::steady_clock::now();
	obs_source_t *second = host->createSource("lumavey-source", "camera 2", settingsFor(kUdidA).get());
	ASSERT_NE(second, nullptr);
	EXPECT_TRUE(showsStatus(first, texts::shared("camera 2")));
	EXPECT_TRUE(showsStatus(second, texts::shared("camera")));
	ASSERT_TRUE(waitForStatusLine(kAnna + " is also shown by 'camera 2'"));
	std::this_thread::sleep_for(4s);
	EXPECT_GE(sim.sessions(kUdidA).size(), 3u) << "the streams did not knock each other off";
	EXPECT_TRUE(showsStatus(first, texts::shared("camera 2"), 0ms));
	EXPECT_EQ(statusLinesWith("is also shown by"), 1u);
	for (const auto &line : statusLines()) {
		if (line.time >= secondMade) {
			EXPECT_EQ(line.text.find("stream lost"), std::string::npos) << line.text;
		}
	}

	host->releaseSource(second);
	EXPECT_TRUE(showsStatus(first, texts::streaming));
}

// ---------------------------------------------------------------------------
// The log

using PluginStatusLog = StatusTest;

// A stream from its start to its loss: each step once, in order, at LOG_INFO,
// at most one line a second.
TEST_F(PluginStatusLog, TellsWhatHappensOnceAndAtMostALineASecond)
{
	attachAnna(sim);
	obs_source_t *source = create(settingsFor(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);

	ASSERT_TRUE(showsStatus(source, texts::streaming));
	ASSERT_TRUE(waitForStatusLine("first sound"));
	sim.setStalled(kUdidA, true);
	ASSERT_TRUE(waitForStatusLine("stream lost: stalled"));
	sim.setStalled(kUdidA, false);
	ASSERT_TRUE(waitForStatusLine("stream resumed"));
	sim.detach(kUdidA);
	ASSERT_TRUE(waitForStatusLine(kAnna + " is not attached"));

	// In this order; the first picture and the first sound either way round.
	const std::vector<std::vector<std::string>> story = {
		{"device chosen: " + kAnna},
		{"connecting to " + kAnna},
		{"connected"},
		{"first picture: 640x360, I420, Rec. 709, partial range", "first sound: 48000 Hz, 2 channels"},
		{"stream lost: stalled, no data for 2 s"},
		{"stream resumed"},
		{"stream lost: the device was detached"},
		{kAnna + " is not attached"},
	};
	// The lines joined as written: each step once.
	std::string told;
	for (const auto &line : statusLines())
		told += line.text + "; ";
	size_t from = 0;
	for (const auto &group : story) {
		size_t end = from;
		for (const auto &part : group) {
			const size_t found = told.find(part + ";", from);
			ASSERT_NE(found, std::string::npos)
				<< "\"" << part << "\" missing or out of order in: " << told;
			EXPECT_EQ(told.find(part + ";", found + 1), std::string::npos)
				<< "\"" << part << "\" told twice";
			end = std::max(end, found + part.size());
		}
		from = end;
	}

	const auto lines = statusLines();
	for (size_t i = 0; i < lines.size(); i++) {
		EXPECT_EQ(lines[i].level, LOG_INFO) << lines[i].text;
		if (i > 0) {
			EXPECT_GE(lines[i].time - lines[i - 1].time, 900ms)
				<< "two status lines within a second: \"" << lines[i - 1].text << "\" and \""
				<< lines[i].text << "\"";
		}
	}
}

// Two minutes of a source in brief: created, streaming, unplugged, plugged in
// again, taken off the program. Every line of the module that a user reads
// (LOG_INFO and above) either names the source or is one of the fixed lines
// of the camera source and the module entry, whose texts and levels stay as
// they are; the module's own load line carries its prefix too.
TEST_F(PluginStatusLog, EveryLineNamesTheSourceOrIsAFixedOne)
{
	attachAnna(sim);
	obs_source_t *source = create(settingsFor(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_TRUE(showsStatus(source, texts::streaming));
	sim.detach(kUdidA);
	ASSERT_TRUE(showsStatus(source, texts::notAttached("Anna's iPhone")));
	attachAnna(sim);
	ASSERT_TRUE(showsStatus(source, texts::streaming));
	host->setProgram(nullptr);
	ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] Deactivating", 1, kStatusTimeout));

	const std::vector<std::string> fixed = {
		"Loading Lumavey Plugin (version 0.1.0)",
		"[obs-lumavey-plugin] Creating instance of plugin!",
		"[obs-lumavey-plugin] Loaded Settings",
		"[obs-lumavey-plugin] Updated device list",
		"[obs-lumavey-plugin] deviceManagerDidChangeState 2",
		"[obs-lumavey-plugin] Activating",
		"[obs-lumavey-plugin] Deactivating",
	};
	// Module-wide lines: the load line, and a library call left to finish on
	// its thread (that part knows no source; it is rare, but a loaded
	// machine can make a call late).
	const std::string moduleLines[] = {"[obs-lumavey-plugin] Lumavey Plugin 0.1.0, git revision ",
					   "[obs-lumavey-plugin] a call on thread "};
	size_t named = 0;
	for (const auto &line : log.lines()) {
		if (line.level > LOG_INFO || (line.text.find("obs-lumavey-plugin") == std::string::npos &&
					      line.text.find("Lumavey") == std::string::npos))
			continue;
		if (line.text.rfind(kStatusLine, 0) == 0) {
			named++;
			continue;
		}
		EXPECT_TRUE(std::find(fixed.begin(), fixed.end(), line.text) != fixed.end() ||
			    std::any_of(std::begin(moduleLines), std::end(moduleLines),
					[&](const std::string &start) { return line.text.rfind(start, 0) == 0; }))
			<< "a line that does not name its source: " << line.text;
	}
	EXPECT_GE(named, 2u) << "the source's own lines are missing";
	// Plugged in again, the device is listed before its name is read: a
	// device the user trusted a minute ago is not said to wait for Trust.
	for (const auto &line : statusLines())
		EXPECT_EQ(line.text.find("Trust"), std::string::npos) << line.text;
}

// The app not listening for several seconds while the controller keeps
// trying: its line once, and nothing else of the module at LOG_INFO. (The
// reminder a minute later is shown on a clock of the test's own in the
// status tests.)
TEST_F(PluginStatusLog, APortRefusedIsToldOnceWhileTheAttemptsGoOn)
{
	attachAnna(sim);
	sim.setPortRefused(kUdidA, devicesim::kAppPort, true);
	obs_source_t *source = create(settingsFor(kUdidA));
	ASSERT_NE(source, nullptr);
	ASSERT_TRUE(showsStatus(source, texts::portRefused));
	ASSERT_TRUE(waitForStatusLine("is attached, but its app is not answering on port 2345"));
	const auto quietFrom = std::chrono::steady_clock::now() + 1500ms;
	const size_t attemptsBefore = sim.countRequests("Connect", devicesim::kAppPort);

	std::this_thread::sleep_for(6s);

	EXPECT_GE(sim.countRequests("Connect", devicesim::kAppPort) - attemptsBefore, 4u) << "the attempts stopped";
	EXPECT_EQ(statusLinesWith("is attached, but its app is not answering on port 2345"), 1u);
	size_t later = 0;
	for (const auto &line : log.lines()) {
		if (line.time >= quietFrom && line.level <= LOG_INFO &&
		    line.text.rfind("[obs-lumavey-plugin] ", 0) == 0) {
			ADD_FAILURE() << "written while the state stayed: " << line.text;
			later++;
		}
	}
	EXPECT_EQ(later, 0u);
}

TEST_F(PluginStatusLog, UsbmuxdGoneAndBack)
{
	attachAnna(sim);
	obs_source_t *source = create(settingsFor(kUdidA));
	ASSERT_NE(source, nullptr);
	ASSERT_TRUE(showsStatus(source, texts::streaming));

	sim.setUsbmuxdAvailable(false);
	ASSERT_TRUE(showsStatus(source, texts::unreachable));
	ASSERT_TRUE(waitForStatusLine("usbmuxd cannot be reached: no iPhone or iPad can be found until it runs"));
	sim.setUsbmuxdAvailable(true);
	ASSERT_TRUE(showsStatus(source, texts::streaming));
	ASSERT_TRUE(waitForStatusLine("usbmuxd can be reached again"));
	EXPECT_EQ(statusLinesWith("usbmuxd cannot be reached"), 1u);
	EXPECT_EQ(statusLinesWith("usbmuxd can be reached again"), 1u);
}

// ---------------------------------------------------------------------------
// The device list

using PluginStatusDeviceList = StatusTest;

TEST_F(PluginStatusDeviceList, TwoDevicesOfTheSameNameAreToldApart)
{
	sim.attach(deviceConfig(kUdidA, "iPhone", kLook));
	sim.attach(deviceConfig(kUdidB, "iPhone", kLook));
	obs_source_t *source = create(settingsFor("null"));
	ASSERT_NE(source, nullptr);
	EXPECT_TRUE(listsEventually(source, {
						    {"None", "null"},
						    {"iPhone (…4E5F01)", kUdidA},
						    {"iPhone (…4E5F02)", kUdidB},
					    }));

	choose(source, kUdidB);
	EXPECT_TRUE(showsStatus(
		source, {"Streaming 640x360, (2[0-9]|3[0-9]) fps; audio 48 kHz stereo", OBS_TEXT_INFO_NORMAL, true}));
	EXPECT_TRUE(waitForStatusLine("device chosen: iPhone (" + kUdidB + ")"));
}

// A new source has the empty default, which is not "None": the list says so
// instead of showing "None", and the status says what to do. With "None"
// chosen, a single device is chosen by itself when it is plugged in.
TEST_F(PluginStatusDeviceList, ANewSourceSaysNoDeviceIsChosenYet)
{
	attachAnna(sim);
	obs_source_t *source = create(settingsFor(std::nullopt));
	ASSERT_NE(source, nullptr);
	EXPECT_EQ(savedUuid(source), "");
	EXPECT_TRUE(listsEventually(source, {
						    {"None", "null"},
						    {"Choose a device…", ""},
						    {"Anna's iPhone", kUdidA},
					    }));
	EXPECT_TRUE(showsStatus(source, texts::notChosen));

	choose(source, "null");
	EXPECT_TRUE(showsStatus(source, texts::noneChosen));
	EXPECT_EQ(deviceItems(source), (std::vector<ListItem>{{"None", "null"}, {"Anna's iPhone", kUdidA}}));

	sim.detach(kUdidA);
	ASSERT_TRUE(showsStatus(source, texts::noDevice));
	attachAnna(sim);
	ASSERT_TRUE(testsupport::waitUntil([&] { return savedUuid(source) == kUdidA; }, kStatusTimeout))
		<< "the single device was not chosen by itself";
	EXPECT_TRUE(showsStatus(source, texts::streaming));
}

// The chosen device stays in the list while it is not attached, so that
// the properties show it (and store it again on OK) instead of falling back
// to their first item, "None"; by its name once it has been seen.
TEST_F(PluginStatusDeviceList, AChosenDeviceThatIsNotAttachedKeepsItsItem)
{
	obs_source_t *source = create(settingsFor(kUdidA));
	ASSERT_NE(source, nullptr);
	EXPECT_TRUE(listsEventually(source, {{"None", "null"}, {kUdidA + " (not attached)", kUdidA}}));

	attachAnna(sim);
	EXPECT_TRUE(listsEventually(source, {{"None", "null"}, {"Anna's iPhone", kUdidA}}));
	sim.detach(kUdidA);
	EXPECT_TRUE(listsEventually(source, {{"None", "null"}, {"Anna's iPhone (not attached)", kUdidA}}));
	EXPECT_EQ(savedUuid(source), kUdidA);
}

// The host is asked to redraw open properties when the list or the status
// changes, and never more than twice a second, however fast things change.
TEST_F(PluginStatusDeviceList, OpenPropertiesFollowTheListAndTheStatus)
{
	attachAnna(sim);
	obs_source_t *source = create(settingsFor(kUdidA));
	ASSERT_NE(source, nullptr);
	ASSERT_TRUE(showsStatus(source, texts::streaming));

	// What an open Properties window does on the signal: it reads the
	// properties again. Each redraw keeps its time and the devices it listed.
	struct Redraw {
		std::chrono::steady_clock::time_point time;
		size_t devices;
	};
	struct Redraws {
		obs_source_t *source;
		std::mutex mutex;
		std::vector<Redraw> seen;

		bool any(const std::function<bool(const Redraw &)> &pred)
		{
			std::lock_guard lock(mutex);
			return std::any_of(seen.begin(), seen.end(), pred);
		}
	} redraws{source, {}, {}};
	signal_handler_t *signals = obs_source_get_signal_handler(source);
	auto onRedraw = [](void *data, calldata_t *) {
		auto *r = static_cast<Redraws *>(data);
		const size_t devices = deviceItems(r->source).size() - 1; // without "None"
		std::lock_guard lock(r->mutex);
		r->seen.push_back({std::chrono::steady_clock::now(), devices});
	};
	signal_handler_connect(signals, "update_properties", onRedraw, &redraws);

	sim.attach(deviceConfig(kUdidB, "Ben's iPad", kLook));
	EXPECT_TRUE(
		testsupport::waitUntil([&] { return redraws.any([](const Redraw &r) { return r.devices == 2; }); }, 3s))
		<< "no redraw listed the new device";
	const auto detached = std::chrono::steady_clock::now();
	sim.detach(kUdidB);
	EXPECT_TRUE(testsupport::waitUntil(
		[&] { return redraws.any([&](const Redraw &r) { return r.time > detached && r.devices == 1; }); }, 3s))
		<< "no redraw after the device went";

	// The stream closed by the app over and over, faster than twice a second.
	for (int i = 0; i < 20; i++) {
		sim.closeStreams(kUdidA, i % 2 == 0);
		std::this_thread::sleep_for(200ms);
	}
	EXPECT_TRUE(showsStatus(source, texts::streaming));
	signal_handler_disconnect(signals, "update_properties", onRedraw, &redraws);

	std::lock_guard lock(redraws.mutex);
	for (size_t i = 2; i < redraws.seen.size(); i++)
		EXPECT_GE(redraws.seen[i].time - redraws.seen[i - 2].time, 900ms) << "three redraws within a second";
}

// A device whose name cannot be read at first (before "Trust" is answered)
// is listed by its UDID as waiting for "Trust"; once the name can be read it is listed by name,
// without the source being made again: the device manager retries a name
// lookup that failed.
TEST_F(PluginStatusDeviceList, ANameReadLaterIsListedWithoutMakingTheSourceAgain)
{
	attachAnna(sim);
	sim.setNameReply(kUdidA, devicesim::NameReply::Error);
	obs_source_t *source = create(settingsFor("null"));
	ASSERT_NE(source, nullptr);
	EXPECT_TRUE(listsEventually(source, {{"None", "null"}, {kUdidA + " (waiting for Trust)", kUdidA}}));
	EXPECT_TRUE(showsStatus(
		source, {"Streaming 640x360, (2[0-9]|3[0-9]) fps; audio 48 kHz stereo", OBS_TEXT_INFO_NORMAL, true}));

	sim.setNameReply(kUdidA, devicesim::NameReply::Name);
	EXPECT_TRUE(testsupport::waitUntil(
		[&] {
			return deviceItems(source) ==
			       std::vector<ListItem>{{"None", "null"}, {"Anna's iPhone", kUdidA}};
		},
		30s))
		<< "the name never replaced the UDID in the list";
	// The status names it too.
	sim.setPortRefused(kUdidA, devicesim::kAppPort, true);
	sim.closeStreams(kUdidA);
	EXPECT_TRUE(showsStatus(source, texts::portRefused));
}

} // namespace
