// SPDX-License-Identifier: GPL-2.0-or-later
// The status of a camera source from its facts: every state, its text in the
// en-US locale and its look.

#include "status/status_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;
using status::Facts;
using status::Severity;
using status::State;
using Connection = portal::DeviceConnection;

// The two UDIDs differ only in their last digit. The label that tells same-named devices apart
// ends in the last six characters, 4E5F01 here, so it still separates them.
const char *const kUdidA = "00008101-000A1B2C3D4E5F01";
const char *const kUdidB = "00008101-000A1B2C3D4E5F02";
// The present moment for every case: evaluate() is handed the time, so ages are made by
// subtracting from this and no test waits.
const status::Clock::time_point kNow{std::chrono::hours(5)};

// Anna's iPhone attached and chosen, usbmuxd answering, the connection not
// made yet; each case changes what it is about.
Facts chosenAndAttached()
{
	// The selection has to equal the UDID in the device list to count as attached. The name is
	// stored a second time in selectedName, because the list entry goes away with the device.
	Facts facts;
	facts.usbmuxdReachable = true;
	facts.devices = {{kUdidA, "Anna's iPhone"}};
	facts.selection = kUdidA;
	facts.selectedName = "Anna's iPhone";
	// Ten seconds is well past the 2 s after which silence counts as a stall, yet these facts
	// unchanged must give Connecting: without an open attempt or stream there is nothing to stall.
	facts.connectionSince = kNow - 10s;
	facts.lastData = kNow - 10s;
	return facts;
}

Facts connected(std::chrono::milliseconds since = 5s, std::chrono::milliseconds lastData = 10ms)
{
	// With the defaults the stream is 5 s old and its last byte 10 ms old, so it is live but has
	// no picture. Keep lastData no longer than since, or the data would predate the stream.
	Facts facts = chosenAndAttached();
	facts.connection = Connection::Connected;
	facts.connectionSince = kNow - since;
	facts.lastData = kNow - lastData;
	facts.connections = 1;
	return facts;
}

// Only the size reaches the status text; the other members complete the format.
status::VideoFormat picture(uint32_t width, uint32_t height)
{
	status::VideoFormat format;
	format.width = width;
	format.height = height;
	format.format = VIDEO_FORMAT_I420;
	format.range = VIDEO_RANGE_PARTIAL;
	format.colourSpace = VIDEO_CS_709;
	return format;
}

TEST(StatusModel, EveryStateWithItsTextAndLook)
{
	const struct {
		const char *what;
		std::function<Facts()> facts;
		State state;
		Severity severity;
		std::string text;
	} cases[] = {
		{"usbmuxd cannot be reached, whatever else is known",
		 [] {
			 Facts f = chosenAndAttached();
			 f.usbmuxdReachable = false;
			 return f;
		 },
		 State::UsbmuxdUnreachable, Severity::Error,
		 "usbmuxd cannot be reached, so no iPhone or iPad can be found. Install and start it (Debian: apt "
		 "install usbmuxd; it starts when a device is plugged in, or run: systemctl start usbmuxd)."},
		{"usbmuxd not asked yet, whatever the selection",
		 [] {
			 Facts f = chosenAndAttached();
			 f.usbmuxdReachable.reset();
			 return f;
		 },
		 State::Looking, Severity::Normal, "Looking for an attached iPhone or iPad…"},
		{"nothing attached, \"None\" chosen",
		 [] {
			 Facts f;
			 f.usbmuxdReachable = true;
			 return f;
		 },
		 State::NoDevice, Severity::Warning,
		 "No iPhone or iPad is attached. Plug it in with its USB cable, unlock it and answer “Trust” on it."},
		{"nothing attached, a new source (the empty default)",
		 [] {
			 Facts f;
			 f.usbmuxdReachable = true;
			 f.selection = "";
			 return f;
		 },
		 State::NoDevice, Severity::Warning,
		 "No iPhone or iPad is attached. Plug it in with its USB cable, unlock it and answer “Trust” on it."},
		{"a device attached, a new source",
		 [] {
			 Facts f = chosenAndAttached();
			 f.selection = "";
			 return f;
		 },
		 State::NotChosen, Severity::Warning,
		 "No device is chosen yet. Pick your device in the “iOS Device” list."},
		{"devices attached, \"None\" chosen",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices.push_back({kUdidB, "Ben's iPad"});
			 f.selection.reset();
			 return f;
		 },
		 State::NoneChosen, Severity::Warning, "“None” is chosen. Pick your device in the “iOS Device” list."},
		{"the chosen device unplugged, by the name it had",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices = {{kUdidB, "Ben's iPad"}};
			 return f;
		 },
		 State::NotAttached, Severity::Warning,
		 "Anna's iPhone is not attached. Plug it in, unlock it and answer “Trust”, or pick another device in "
		 "the “iOS Device” list."},
		{"the chosen device never seen, by its UDID",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices.clear();
			 f.selectedName.reset();
			 return f;
		 },
		 State::NotAttached, Severity::Warning,
		 std::string(kUdidA) + " is not attached. Plug it in, unlock it and answer “Trust”, or pick another "
				       "device in the “iOS Device” list."},
		{"the source not active and disconnecting while so",
		 [] {
			 Facts f = connected();
			 f.connectionAllowed = false;
			 return f;
		 },
		 State::Inactive, Severity::Normal,
		 "Not connected while the source is not active (“Disconnect when the source is not active” is on). "
		 "Show the source to connect."},
		{"not active but shown: in Studio Mode's preview only",
		 [] {
			 Facts f = connected();
			 f.connectionAllowed = false;
			 f.showing = true;
			 return f;
		 },
		 State::Inactive, Severity::Normal,
		 "Not connected while the source is shown but not on the program (“Disconnect when the source is not "
		 "active” is on). It connects when it goes on the program."},
		{"attached, not connected yet", chosenAndAttached, State::Connecting, Severity::Normal,
		 "Connecting to Anna's iPhone…"},
		{"an attempt under way",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::Connecting;
			 f.connectionSince = kNow - 1s;
			 return f;
		 },
		 State::Connecting, Severity::Normal, "Connecting to Anna's iPhone…"},
		{"the port refused",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::ConnectFailed;
			 f.lastEnd = status::EndReason::Refused;
			 return f;
		 },
		 State::PortRefused, Severity::Warning,
		 "Anna's iPhone is attached, but its camera app is not answering. Open the companion app on the device "
		 "and keep it in front."},
		{"the port refused, and trying again",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::Connecting;
			 f.connectionSince = kNow - 100ms;
			 f.lastEnd = status::EndReason::Refused;
			 return f;
		 },
		 State::PortRefused, Severity::Warning,
		 "Anna's iPhone is attached, but its camera app is not answering. Open the companion app on the device "
		 "and keep it in front."},
		{"attempts refused for longer than a stall",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::Connecting;
			 f.connectionSince = kNow - 5s;
			 f.lastEnd = status::EndReason::Refused;
			 return f;
		 },
		 State::PortRefused, Severity::Warning,
		 "Anna's iPhone is attached, but its camera app is not answering. Open the companion app on the device "
		 "and keep it in front."},
		{"the device closed the stream, and the next one sends nothing",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::Connecting;
			 f.connectionSince = kNow - 2s;
			 f.lastEnd = status::EndReason::ClosedByDevice;
			 return f;
		 },
		 State::Stalled, Severity::Warning,
		 "No data from Anna's iPhone for 2 s. Unlock the device and keep the companion app in front."},
		{"the device closed the stream, and trying again",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::Connecting;
			 f.connectionSince = kNow - 100ms;
			 f.lastEnd = status::EndReason::ClosedByDevice;
			 return f;
		 },
		 State::ClosedByDevice, Severity::Warning,
		 "Anna's iPhone closed the stream. Reconnecting… Keep the companion app open and in front."},
		{"out of step on the open stream",
		 [] {
			 Facts f = connected();
			 f.lastEnd = status::EndReason::OutOfStep;
			 return f;
		 },
		 State::OutOfStep, Severity::Warning, "The stream from Anna's iPhone was out of step. Reconnecting…"},
		{"out of step, closed and connecting again",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::Disconnected;
			 f.lastEnd = status::EndReason::OutOfStep;
			 return f;
		 },
		 State::OutOfStep, Severity::Warning, "The stream from Anna's iPhone was out of step. Reconnecting…"},
		{"an open stream on which nothing comes for 2 s", [] { return connected(5s, 2s); }, State::Stalled,
		 Severity::Warning,
		 "No data from Anna's iPhone for 2 s. Unlock the device and keep the companion app in front."},
		{"an open stream on which nothing has come for 12.9 s: the time counts up",
		 [] { return connected(30s, 12900ms); }, State::Stalled, Severity::Warning,
		 "No data from Anna's iPhone for 12 s. Unlock the device and keep the companion app in front."},
		{"a stream opened 75 s ago that never sent a byte",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::Connecting;
			 f.connectionSince = kNow - 75s;
			 return f;
		 },
		 State::Stalled, Severity::Warning,
		 "No data from Anna's iPhone for 75 s. Unlock the device and keep the companion app in front."},
		{"a stream opened 2 s ago that never sent a byte",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connection = Connection::Connecting;
			 f.connectionSince = kNow - 2s;
			 return f;
		 },
		 State::Stalled, Severity::Warning,
		 "No data from Anna's iPhone for 2 s. Unlock the device and keep the companion app in front."},
		{"connected, no picture yet", [] { return connected(); }, State::WaitingForPicture, Severity::Normal,
		 "Connected to Anna's iPhone. Waiting for the first picture…"},
		{"streaming, measured, with sound",
		 [] {
			 Facts f = connected();
			 f.picture = picture(1920, 1080);
			 f.fps = 60;
			 f.sound = status::AudioFormat{48000, 2, AUDIO_FORMAT_FLOAT_PLANAR};
			 return f;
		 },
		 State::Streaming, Severity::Normal, "Streaming 1920x1080, 60 fps; audio 48 kHz stereo"},
		{"streaming, before the rate is measured, no sound yet",
		 [] {
			 Facts f = connected();
			 f.picture = picture(640, 360);
			 return f;
		 },
		 State::Streaming, Severity::Normal, "Streaming 640x360; no audio"},
		{"streaming other sounds",
		 [] {
			 Facts f = connected();
			 f.picture = picture(1280, 720);
			 f.fps = 30;
			 f.sound = status::AudioFormat{44100, 1, AUDIO_FORMAT_FLOAT_PLANAR};
			 return f;
		 },
		 State::Streaming, Severity::Normal, "Streaming 1280x720, 30 fps; audio 44.1 kHz mono"},
		{"a device named like another, by its label",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices = {{kUdidA, "iPhone"}, {kUdidB, "iPhone"}};
			 f.selectedName = "iPhone";
			 return f;
		 },
		 State::Connecting, Severity::Normal, "Connecting to iPhone (…4E5F01)…"},
		{"a device named like one seen before, unplugged, by the same label",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices = {{kUdidB, "iPhone"}};
			 f.known = {{kUdidA, "iPhone"}, {kUdidB, "iPhone"}};
			 f.selectedName = "iPhone";
			 return f;
		 },
		 State::NotAttached, Severity::Warning,
		 "iPhone (…4E5F01) is not attached. Plug it in, unlock it and answer “Trust”, or pick another device "
		 "in the “iOS Device” list."},
		{"attached without a name, not streaming: waiting for Trust",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices = {{kUdidA, kUdidA, false}};
			 f.selectedName.reset();
			 f.lastEnd = status::EndReason::Refused;
			 return f;
		 },
		 State::WaitingForTrust, Severity::Warning,
		 std::string(kUdidA) + " is attached, but its name cannot be read yet. Unlock it and tap “Trust” when "
				       "it asks whether to trust this computer."},
		{"attached without a name a moment ago: its name is still being read, not waiting for Trust",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices = {{kUdidA, kUdidA, false}};
			 f.selectedName.reset();
			 f.nameLookupPending = true;
			 return f;
		 },
		 State::Connecting, Severity::Normal, std::string("Connecting to ") + kUdidA + "…"},
		{"without a name, but streaming: streaming",
		 [] {
			 Facts f = connected();
			 f.devices = {{kUdidA, kUdidA, false}};
			 f.selectedName.reset();
			 f.picture = picture(640, 360);
			 return f;
		 },
		 State::Streaming, Severity::Normal, "Streaming 640x360; no audio"},
		{"a name with control characters, made safe",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices = {{kUdidA, "Evil\n[ 1.000 libobs error] \x1b[2J\a"}};
			 return f;
		 },
		 State::Connecting, Severity::Normal, "Connecting to Evil\uFFFD[ 1.000 libobs error] \uFFFD[2J\uFFFD…"},
		{"an empty name: by the UDID",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices = {{kUdidA, ""}};
			 f.selectedName = "";
			 return f;
		 },
		 State::Connecting, Severity::Normal, std::string("Connecting to ") + kUdidA + "…"},
		{"another source takes the device while this one streams",
		 [] {
			 Facts f = connected();
			 f.picture = picture(640, 360);
			 f.sharedWith = "camera 2";
			 return f;
		 },
		 State::SharedDevice, Severity::Warning,
		 "Anna's iPhone is also shown by “camera 2”. Its app may serve only one stream at a time: show the "
		 "device in one source, and add that source to other scenes with Paste (Reference)."},
		{"another source takes the device and the stream was closed",
		 [] {
			 Facts f = chosenAndAttached();
			 f.lastEnd = status::EndReason::ClosedByDevice;
			 f.sharedWith = "camera 2";
			 return f;
		 },
		 State::SharedDevice, Severity::Warning,
		 "Anna's iPhone is also shown by “camera 2”. Its app may serve only one stream at a time: show the "
		 "device in one source, and add that source to other scenes with Paste (Reference)."},
		{"another source takes the device, which is not attached",
		 [] {
			 Facts f = chosenAndAttached();
			 f.devices.clear();
			 f.sharedWith = "camera 2";
			 return f;
		 },
		 State::NotAttached, Severity::Warning,
		 "Anna's iPhone is not attached. Plug it in, unlock it and answer “Trust”, or pick another device in "
		 "the “iOS Device” list."},
		{"another source takes the device while this one may not connect",
		 [] {
			 Facts f = chosenAndAttached();
			 f.connectionAllowed = false;
			 f.sharedWith = "camera 2";
			 return f;
		 },
		 State::Inactive, Severity::Normal,
		 "Not connected while the source is not active (“Disconnect when the source is not active” is on). "
		 "Show the source to connect."},
	};
	for (const auto &c : cases) {
		const status::Evaluation e = status::evaluate(c.facts(), kNow);
		EXPECT_EQ(e.state, c.state) << c.what;
		EXPECT_EQ(status::severityOf(e.state), c.severity) << c.what;
		EXPECT_EQ(status::statusText(e), c.text) << c.what;
	}
}

TEST(StatusModel, SampleRatesAndChannelsInWords)
{
	// Decimals appear only where needed: 22050 Hz is 22.05 kHz, 48000 Hz plain 48 kHz.
	const struct {
		uint32_t hz;
		const char *text;
	} rates[] = {{48000, "48 kHz"}, {44100, "44.1 kHz"}, {22050, "22.05 kHz"}, {96000, "96 kHz"}, {8000, "8 kHz"}};
	for (const auto &r : rates)
		EXPECT_EQ(status::sampleRateText(r.hz), r.text) << r.hz;

	EXPECT_EQ(status::channelsText(1), "mono");
	EXPECT_EQ(status::channelsText(2), "stereo");
	// Six channels have no word of their own here, so the count is given.
	EXPECT_EQ(status::channelsText(6), "6 channels");
}

} // namespace
