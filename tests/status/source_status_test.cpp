// SPDX-License-Identifier: GPL-2.0-or-later
// A source's status driven by the facts its parts report, in the order the
// real parts report them, on a clock of the test's own (no thread, no
// device): what the log is told and how often the properties are redrawn.

#include "status/source_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Connection = portal::DeviceConnection;
using status::Clock;

const char *const kUdidA = "00008101-000A1B2C3D4E5F01";
const std::string kAnna = std::string("Anna's iPhone (") + kUdidA + ")";

struct Line {
	Clock::duration at;
	std::string text;
};

// One source's status with the test's clock, its log lines and its requests
// to redraw the properties kept with their times.
class Driven {
public:
	// claims: where the source tells which device it takes (its own set
	// when none is given), under the name given.
	explicit Driven(status::DeviceClaims *claims = nullptr, std::string name = "camera")
		: claims(claims ? claims : &ownClaims), name(std::move(name))
	{
		status.setUsbmuxdReachable(true);
		status.setDevices({{kUdidA, "Anna's iPhone"}});
		status.setSelection(std::string(kUdidA));
	}

	static status::SourceStatus::Options options(Driven *self)
	{
		status::SourceStatus::Options o;
		o.now = [self] {
			return self->now;
		};
		o.log = [self](const std::string &text) {
			self->lines.push_back({self->now - kStart, text});
		};
		o.refreshProperties = [self] {
			self->refreshes.push_back(self->now - kStart);
		};
		o.claims = self->claims;
		o.name = [self] {
			return self->name;
		};
		return o;
	}

	// Moves the clock, with the status round's look every 250 ms (and a
	// packet before each while the device sends).
	void advance(Clock::duration length)
	{
		for (const auto end = now + length; now < end;) {
			now += 250ms;
			if (sending)
				status.notePacket();
			status.tick();
		}
	}

	void connection(Connection::State state, int connectResult = 0)
	{
		status.connectionChanged(kUdidA, state, connectResult);
	}

	std::vector<std::string> texts() const
	{
		std::vector<std::string> out;
		for (const auto &line : lines)
			out.push_back(line.text);
		return out;
	}

	size_t linesWith(const std::string &part) const
	{
		size_t n = 0;
		for (const auto &line : lines)
			n += line.text.find(part) != std::string::npos ? 1 : 0;
		return n;
	}

	// The most redraws in any one second.
	size_t mostRefreshesInASecond() const
	{
		size_t most = 0;
		for (size_t i = 0; i < refreshes.size(); i++) {
			size_t n = 0;
			for (size_t j = i; j < refreshes.size() && refreshes[j] - refreshes[i] < 1s; j++)
				n++;
			most = std::max(most, n);
		}
		return most;
	}

	status::DeviceClaims ownClaims;
	status::DeviceClaims *const claims;
	const std::string name;
	static inline const Clock::time_point kStart{std::chrono::hours(3)};
	Clock::time_point now = kStart;
	bool sending = false;
	std::vector<Line> lines;
	std::vector<Clock::duration> refreshes;
	status::SourceStatus status{nullptr, options(this)};
};

// The controller's rhythm while the app does not listen: an attempt a
// second, refused within its window.
TEST(StatusSourceStatus, APortRefusedForAnHourIsToldOnceAndRemindedOfOnceAMinute)
{
	Driven d;
	d.status.tick();
	for (int second = 0; second < 3600; second++) {
		d.connection(Connection::Connecting);
		d.advance(250ms);
		d.connection(Connection::ConnectFailed, -ECONNREFUSED);
		d.advance(750ms);
		if (second == 59) {
			ASSERT_EQ(d.texts(), (std::vector<std::string>{
						     "device chosen: " + kAnna,
						     "connecting to " + kAnna + "; " + kAnna +
							     " is attached, but its app is not answering on port 2345",
					     }))
				<< "the first 60 s";
			EXPECT_EQ(d.status.shown().state, status::State::PortRefused);
		}
	}

	const std::string reminder = "still " + kAnna + " is attached, but its app is not answering on port 2345";
	EXPECT_EQ(d.linesWith(reminder), 59u);
	EXPECT_EQ(d.lines.size(), 2u + 59u) << "lines other than the state and its reminders";
	for (size_t i = 3; i < d.lines.size(); i++)
		EXPECT_EQ(d.lines[i].at - d.lines[i - 1].at, 1min) << d.lines[i].text;

	// Redrawn for the first states, not for every attempt.
	EXPECT_LE(d.refreshes.size(), 3u);
	EXPECT_LE(d.mostRefreshesInASecond(), 2u);
}

// A device that sends garbage on every stream: connected, out of step,
// reconnected, once a second. The first round is told; then reminders only.
// The log tells the attempt and the connection whether or not a look fell
// while connecting (on a loaded machine the looks come late), and the
// attempt once.
TEST(StatusSourceStatus, AConnectionIsToldWithItsAttemptHoweverTheLooksFall)
{
	const struct {
		const char *what;
		Clock::duration whileConnecting;
	} cases[] = {{"a look while connecting", 250ms}, {"connected between two looks", 0ms}};
	for (const auto &c : cases) {
		Driven d; // no look yet: the source and its first attempt are new
		d.connection(Connection::Connecting);
		d.advance(c.whileConnecting);
		d.connection(Connection::Connected);
		d.sending = true;
		d.advance(3s);
		std::string told;
		for (const auto &text : d.texts())
			told += text + "; ";
		EXPECT_EQ(d.linesWith("connecting to " + kAnna), 1u) << c.what << ": " << told;
		EXPECT_NE(told.find("connecting to " + kAnna + "; connected; "), std::string::npos)
			<< c.what << ": " << told;
		EXPECT_EQ(told.find("connecting to", told.find("connecting to") + 1), std::string::npos)
			<< c.what << ": told twice: " << told;
	}
}

TEST(StatusSourceStatus, AStreamThatKeepsGoingOutOfStepIsNotToldEveryTime)
{
	Driven d;
	for (int second = 0; second < 180; second++) {
		d.connection(Connection::Connecting);
		d.connection(Connection::Connected);
		d.status.notePacket();
		d.advance(250ms);
		d.status.streamOutOfStep(kUdidA);
		d.advance(500ms);
		d.connection(Connection::Disconnected);
		d.advance(250ms);
	}
	EXPECT_EQ(d.linesWith("stream lost: out of step"), 1u);
	EXPECT_EQ(d.linesWith("connected"), 1u);
	EXPECT_EQ(d.linesWith("still the stream from " + kAnna + " goes out of step before any picture"), 2u);
	EXPECT_LE(d.lines.size(), 6u);
	EXPECT_LE(d.mostRefreshesInASecond(), 2u);
}

// A stream that ends from the device's side is told as detached when the
// device leaves the list, or cannot be reached for being gone, soon after.
TEST(StatusSourceStatus, AStreamLostIsToldWithWhy)
{
	const struct {
		const char *what;
		void (*after)(Driven &);
		const char *line;
	} cases[] = {
		{"the device leaves the list",
		 [](Driven &d) {
			 d.advance(500ms);
			 d.status.deviceRemoved(kUdidA);
			 d.status.setDevices({});
		 },
		 "stream lost: the device was detached"},
		{"the next attempt finds no such device",
		 [](Driven &d) {
			 d.advance(250ms);
			 d.connection(Connection::Connecting);
			 d.connection(Connection::ConnectFailed, -ENODEV);
		 },
		 "stream lost: the device was detached"},
		{"the device stays and nothing more is heard", [](Driven &) {}, "stream lost: the device closed it"},
		{"the device stays and the stream comes back",
		 [](Driven &d) {
			 d.advance(250ms);
			 d.connection(Connection::Connecting);
			 d.connection(Connection::Connected);
			 d.sending = true;
		 },
		 "stream lost: the device closed it"},
	};
	for (const auto &c : cases) {
		Driven d;
		d.connection(Connection::Connecting);
		d.connection(Connection::Connected);
		d.sending = true;
		d.advance(3s);
		d.connection(Connection::Errored);
		d.sending = false;
		c.after(d);
		d.advance(3s);
		EXPECT_EQ(d.linesWith(c.line), 1u) << c.what;
		EXPECT_EQ(d.linesWith("stream lost"), 1u) << c.what;
	}
}

// The device list hears of the removal before the stream's end is noticed:
// the source disconnects the removed device's controller, and until the list
// that follows comes through the device is not taken for attached and being
// connected again.
void removedBeforeTheListFollows(Connection::State after)
{
	Driven d;
	d.connection(Connection::Connecting);
	d.connection(Connection::Connected);
	d.sending = true;
	d.advance(3s);
	ASSERT_EQ(d.status.shown().state, status::State::WaitingForPicture);
	const size_t connecting = d.linesWith("connecting to");

	d.status.deviceRemoved(kUdidA);
	d.sending = false;
	d.connection(after);
	d.advance(500ms);
	EXPECT_EQ(d.status.shown().state, status::State::NotAttached);
	d.status.setDevices({});
	d.advance(2s);
	EXPECT_EQ(d.status.shown().state, status::State::NotAttached);
	EXPECT_EQ(d.linesWith("connecting to"), connecting) << "connecting told again after the removal";
	EXPECT_EQ(d.linesWith("stream lost: the device was detached"), 1u);
	EXPECT_EQ(d.linesWith(kAnna + " is not attached"), 1u);
}

TEST(StatusSourceStatus, ARemovedDeviceIsNotAttachedBeforeTheListFollows)
{
	// The removed device's controller is disconnected, or its stream is
	// found ended meanwhile.
	for (const Connection::State after : {Connection::Disconnected, Connection::Errored}) {
		SCOPED_TRACE(after == Connection::Errored ? "ended meanwhile" : "disconnected");
		removedBeforeTheListFollows(after);
	}
}

// Two sources take one device: each says which other source does, while both
// may connect it. One that may not connect, has chosen another device or
// "None", or has stopped takes it from nobody.
TEST(StatusSourceStatus, ASourceSaysWhichOtherSourceTakesItsDevice)
{
	const struct {
		const char *what;
		void (*act)(status::SourceStatus &);
	} cases[] = {
		{"the other may not connect",
		 [](status::SourceStatus &s) {
			 s.setConnectionAllowed(false);
		 }},
		{"the other chose another device",
		 [](status::SourceStatus &s) {
			 s.setSelection(std::string("00008101-000A1B2C3D4E5F02"));
		 }},
		{"the other chose None",
		 [](status::SourceStatus &s) {
			 s.setSelection(std::nullopt);
		 }},
		{"the other stopped",
		 [](status::SourceStatus &s) {
			 s.stop();
		 }},
	};
	status::DeviceClaims claims;
	Driven first(&claims, "camera");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Driven other(&claims, "camera 2");
		first.advance(250ms);
		other.advance(250ms);
		EXPECT_EQ(first.status.shown().state, status::State::SharedDevice);
		EXPECT_NE(first.status.shown().text.find("also shown by “camera 2”"), std::string::npos)
			<< first.status.shown().text;
		EXPECT_NE(other.status.shown().text.find("also shown by “camera”"), std::string::npos)
			<< other.status.shown().text;

		c.act(other.status);
		first.advance(1s);
		EXPECT_EQ(first.status.shown().state, status::State::Connecting);
	}
	// Each time in the log, once.
	EXPECT_EQ(first.linesWith(kAnna + " is also shown by 'camera 2'"), 4u);
}

TEST(StatusSourceStatus, UsbmuxdGoneAndBack)
{
	Driven d;
	d.advance(2s);
	d.status.setUsbmuxdReachable(false);
	d.status.deviceRemoved(kUdidA);
	d.status.setDevices({});
	d.advance(2s);
	EXPECT_EQ(d.status.shown().state, status::State::UsbmuxdUnreachable);
	EXPECT_EQ(d.status.shown().severity, status::Severity::Error);
	d.status.setUsbmuxdReachable(true);
	d.status.setDevices({{kUdidA, "Anna's iPhone"}});
	d.advance(2s);
	EXPECT_EQ(d.linesWith("usbmuxd cannot be reached: no iPhone or iPad can be found until it runs"), 1u);
	EXPECT_EQ(d.linesWith("usbmuxd can be reached again"), 1u);
	EXPECT_EQ(d.status.shown().state, status::State::Connecting);
}

// The rate shown while a stream comes at a steady rate: the stream's rate at
// every look, while the decoder falls behind and catches up (as on a loaded
// machine), hands pictures on in pairs, or a late delivery presses a few
// timestamps together (the decoder keeps them in order, a millisecond apart),
// and while the status rounds come late by varying amounts (their wait, then
// preemption). The pictures are noted straight into the tap, as the camera
// source's output does.
TEST(StatusSourceStatus, TheRateShownIsTheStreamsHoweverThePicturesAndRoundsFall)
{
	using std::chrono::microseconds;
	// How far behind the decoder is: rising to 300 ms over 3 s and back.
	const auto fallsBehind = [](Clock::duration due) -> Clock::duration {
		const auto phase = std::chrono::duration_cast<std::chrono::milliseconds>(due).count() % 6000;
		return std::chrono::milliseconds(phase < 3000 ? phase / 10 : (6000 - phase) / 10);
	};
	const auto onTime = [](Clock::duration) -> Clock::duration {
		return {};
	};
	// The timestamp gap before picture k: the period, or, in every 30, two
	// pictures 1 ms after the one before (they came late, at once).
	const auto cadence = [](int64_t, microseconds period) -> Clock::duration {
		return period;
	};
	const auto pressed = [](int64_t k, microseconds period) -> Clock::duration {
		return k % 30 == 28 || k % 30 == 29 ? Clock::duration(1ms) : Clock::duration(period);
	};
	const struct {
		const char *what;
		microseconds period; // of the stream
		int burst;           // pictures handed on together
		std::function<Clock::duration(Clock::duration)> lag;
		std::function<Clock::duration(int64_t, microseconds)> gap;
		int fps; // what the status must show
	} cases[] = {
		{"30 fps", 33333us, 1, onTime, cadence, 30},
		{"30 fps, the decoder falling behind and catching up", 33333us, 1, fallsBehind, cadence, 30},
		{"30 fps handed on in pairs", 33333us, 2, onTime, cadence, 30},
		{"30 fps, timestamps pressed together after late deliveries", 33333us, 1, onTime, pressed, 30},
		{"15 fps", 66667us, 1, onTime, cadence, 15},
		{"60 fps, the decoder falling behind and catching up", 16667us, 1, fallsBehind, cadence, 60},
	};
	// How late each round comes after its 250 ms wait.
	const std::chrono::milliseconds late[] = {0ms, 40ms, 5ms, 90ms, 15ms, 60ms, 0ms, 120ms, 30ms, 10ms, 75ms};
	const std::regex rate("Streaming 640x360, ([0-9]+) fps; no audio");

	for (const auto &c : cases) {
		Driven d;
		d.connection(Connection::Connecting);
		d.connection(Connection::Connected);
		obs_source_frame2 frame{};
		frame.width = 640;
		frame.height = 360;
		frame.format = VIDEO_FORMAT_I420;
		frame.range = VIDEO_RANGE_PARTIAL;
		frame.timestamp = 1'000'000'000;

		std::map<int, int> readings; // rate shown: how many looks showed it
		const Clock::time_point end = d.now + 40s;
		Clock::time_point nextRound = d.now + 250ms;
		int64_t picture = 0;
		size_t rounds = 0;
		while (d.now < end) {
			// A burst is handed on when its last picture is due.
			const Clock::duration handedOn = c.period * ((picture / c.burst + 1) * c.burst - 1);
			const Clock::time_point output = Driven::kStart + handedOn + c.lag(handedOn);
			if (output <= nextRound) {
				d.now = std::max(d.now, output);
				d.status.notePacket();
				if (picture > 0)
					frame.timestamp += static_cast<uint64_t>(
						std::chrono::duration_cast<std::chrono::nanoseconds>(
							c.gap(picture, c.period))
							.count());
				d.status.outputs().noteVideo(frame);
				picture++;
				continue;
			}
			d.now = nextRound;
			d.status.tick();
			nextRound = d.now + 250ms + late[rounds++ % std::size(late)];
			std::smatch match;
			const std::string text = d.status.shown().text;
			if (d.now - Driven::kStart > 5s && std::regex_match(text, match, rate))
				readings[std::stoi(match[1].str())]++;
		}
		std::string shown;
		for (const auto &[fps, looks] : readings)
			shown += " " + std::to_string(fps) + " fps (" + std::to_string(looks) + " looks)";
		EXPECT_EQ(readings.size(), 1u) << c.what << ", shown:" << shown;
		EXPECT_EQ(readings.empty() ? 0 : readings.begin()->first, c.fps) << c.what << ", shown:" << shown;
	}
}

// Changes faster than the redraw limit: at most two redraws a second, and
// the last one shows the newest state.
TEST(StatusSourceStatus, PropertiesAreRedrawnAtMostTwiceASecondAndEndOnTheNewestState)
{
	Driven d;
	d.advance(1s);
	const size_t before = d.refreshes.size();
	for (int i = 0; i < 40; i++) {
		d.status.setConnectionAllowed(i % 2 == 0);
		// Built step by step: GCC 16 takes the temporaries of a ?: of two lists
		// for dangling.
		std::vector<status::DeviceEntry> devices = {{kUdidA, "Anna's iPhone"}};
		if (i % 3 != 0)
			devices.push_back({"other", "iPad"});
		d.status.setDevices(devices);
		d.advance(250ms);
	}
	d.status.setConnectionAllowed(false);
	d.advance(1s);
	EXPECT_GT(d.refreshes.size(), before) << "never redrawn";
	EXPECT_LE(d.mostRefreshesInASecond(), 2u);
	EXPECT_EQ(d.status.shown().state, status::State::Inactive);
	EXPECT_GE(d.refreshes.back(), d.now - Driven::kStart - 1s) << "the newest state was not redrawn";

	const size_t settled = d.refreshes.size();
	d.advance(10s);
	EXPECT_EQ(d.refreshes.size(), settled) << "redrawn with nothing changed";
}

} // namespace
