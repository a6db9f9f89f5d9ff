// SPDX-License-Identifier: GPL-2.0-or-later
// The camera source never makes OBS wait for a device. Every callback of the
// source, timed on the thread that OBS calls it on (libobs's graphics thread
// for update, activate and deactivate, a task thread for destroy), returns at
// once whatever the device does; the stream still follows afterwards; names
// come late without holding anything up; connection attempts are paced; a
// selection is acted on once; and switching and teardown stay prompt under a
// stream that sends as fast as it can.

#include "camera_rig.hpp"
#include "device_condition.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using namespace plugintest;
using namespace std::chrono_literals;
using obshost::CallbackCall;
using obshost::CallbackTimer;
using Clock = std::chrono::steady_clock;

// What a callback holds its caller up by itself (CallbackCall::held: the
// time the scheduler kept its thread waiting for a CPU left out, so that a
// machine loaded several times its cores does not count) stays below these.
// Loose for the sanitizers, yet far below what a callback that waits for a
// device takes: a 1,000 ms receive, a 200 ms connect window, a 30 s name
// request, usbmuxd's 5 s. Under ThreadSanitizer a callback that only reads
// its settings and posts a step was once seen at 30 to 50 ms (its
// allocator's and shadow memory's own pauses on a busy machine), so the
// bounds are doubled there.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 2;
#else
constexpr int kSanitizerSlowdown = 1;
#endif
constexpr auto kCallbackBound = 50ms * kSanitizerSlowdown;
// destroy also joins the source's threads: the polling and naming threads,
// the worker, the receive, controller and connect threads and both decoders' workers
// (each after the step in progress), which under AddressSanitizer on a busy
// machine took up to 50 ms; the bound the source keeps in every condition.
constexpr auto kDestroyBound = 100ms * kSanitizerSlowdown;
// From the device being reachable again to its stream flowing again: the
// source's next connection cycle (a second apart) and the connect. A source
// that waited for a device (usbmuxd's 5 s, a 30 s name request) takes longer.
// Measured at the simulator, by the first frame it writes: the picture that
// follows passes through decoding and OBS's rendering, whose pace a busy
// machine sets, and is only waited for.
constexpr auto kReachableToStream = 2s;
// What must come, whatever the load: a picture (a precondition, or the
// stream after the fault), a callback that OBS runs on its graphics thread, a
// device listed. Waited for, not timed: on a machine loaded several times its
// cores OBS's own rendering falls behind by seconds.
constexpr auto kPictureComes = 10s;
constexpr auto kComes = 10s;

std::string describe(const std::vector<CallbackCall> &calls)
{
	auto us = [](std::chrono::nanoseconds t) {
		return std::chrono::duration_cast<std::chrono::microseconds>(t).count();
	};
	std::ostringstream out;
	for (const auto &call : calls)
		out << "\n  " << call.callback << " on \"" << call.thread << "\": " << us(call.took) << " us, of them "
		    << us(call.runnableWait) << " us waiting for a CPU; " << call.voluntarySwitches << " times blocked";
	return out.str();
}

void expectAllPrompt(const std::vector<CallbackCall> &calls)
{
	std::vector<CallbackCall> slow;
	std::copy_if(calls.begin(), calls.end(), std::back_inserter(slow), [](const CallbackCall &c) {
		return c.held() >= (c.callback == "destroy" ? kDestroyBound : kCallbackBound);
	});
	EXPECT_TRUE(slow.empty()) << "callbacks that held their thread " << kCallbackBound.count()
				  << " ms or more (destroy " << kDestroyBound.count() << " ms):" << describe(slow);
}

// A frame with nothing on it: what the program shows once the source's
// picture is cleared or the source is gone (a picture damaged by packets a
// busy machine dropped is not).
bool isBlack(const obshost::Frame &frame)
{
	uint64_t sum = 0, n = 0;
	for (size_t i = 0; i < frame.y.size(); i += 97, n++)
		sum += frame.y[i];
	return n > 0 && sum / n < 24;
}

// Once the program has shown nothing for ten frames in a row (the frames
// already in OBS's output pipeline, which a busy machine holds up, are
// through; among them may be black ones of the source's own), whether a
// picture of the test pattern still comes within the time-out.
bool patternAfterBlack(CameraRig &rig, std::chrono::milliseconds timeout)
{
	rig.host->clear();
	size_t blackRun = 0;
	EXPECT_TRUE(rig.host->waitForFrame(
		[&](const obshost::Frame &frame) {
			blackRun = isBlack(frame) ? blackRun + 1 : 0;
			return blackRun >= 10;
		},
		kComes))
		<< "the program never went black";
	return rig.waitForFreshPattern(timeout).has_value();
}

// Polls until the stream capture holds more lines equal to line than before; when it saw that.
std::optional<Clock::time_point> waitForLine(CameraRig &rig, const std::string &line, size_t before,
					     std::chrono::milliseconds timeout)
{
	const auto deadline = Clock::now() + timeout;
	while (Clock::now() < deadline) {
		if (rig.out.count(line) > before)
			return Clock::now();
		std::this_thread::sleep_for(5ms);
	}
	return std::nullopt;
}

// ---------------------------------------------------------------------------
// Every callback, in every condition of the device

class NeverWaits : public ::testing::TestWithParam<DeviceCondition> {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok());
		rig.sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
		rig.sim.attach(deviceConfig(kUdidB, "Ben's iPad"));
	}
	// GoogleTest's own messages went to the captured standard output too.
	void TearDown() override
	{
		if (HasFailure())
			std::cerr << "--- standard output of the test ---\n" << rig.out.text();
	}

	// Every callback of the source, the selection going between the two
	// devices and "None", the options, the activity and both buttons, with
	// pauses in which the source's worker acts on them.
	void runScript(obs_source_t *source)
	{
		auto pause = [] {
			std::this_thread::sleep_for(100ms);
		};
		rig.select(source, kUdidB);
		pause();
		rig.select(source, kUdidA);
		pause();
		rig.select(source, "null");
		pause();
		rig.select(source, kUdidA);
		pause();
		rig.update(source, makeSettings(kUdidA, false, 0));
		pause();
		rig.update(source, makeSettings(kUdidA, false, 1));
		pause();
		rig.hideAndShowUnderEachOption(source, kUdidA, 100ms);
		rig.update(source, makeSettings(kUdidA, false));
		lastUpdateAsked = Clock::now();
		pause();
		CameraRig::deviceItems(source);
		EXPECT_TRUE(CameraRig::press(source, "setting_refresh_devices"));
		EXPECT_FALSE(CameraRig::press(source, "setting_button_connect_to_device"));
		pause();
		CameraRig::savedUuid(source);
	}

	CameraRig rig;
	Clock::time_point lastUpdateAsked;
};

TEST_P(NeverWaits, EveryCallbackReturnsAtOnceAndTheStreamFollows)
{
	const DeviceCondition &c = GetParam();
	// Threads that libobs starts for a first source of its own, made here so
	// they are counted in.
	obs_source_t *warmUp = rig.create(makeSettings("null"));
	ASSERT_TRUE(rig.release(warmUp));
	const size_t threadsBefore = threadCount();

	if (!c.afterPicture)
		c.set(rig.sim, true);
	CallbackTimer::clear();
	obs_source_t *source = rig.create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	rig.host->setProgram(source);
	if (c.afterPicture) {
		ASSERT_TRUE(rig.waitForFreshPattern(kPictureComes)) << "no picture before the fault";
		c.set(rig.sim, true);
	}
	std::this_thread::sleep_for(500ms); // the fault meets the source's first steps
	runScript(source);
	// libobs applies the updates asked for between two of its ticks as one,
	// so their number follows the load; the last one asked for has been
	// applied once an update starts after it.
	ASSERT_TRUE(testsupport::waitUntil(
		[&] {
			const auto updates = CallbackTimer::calls("update");
			return !updates.empty() && updates.back().started >= lastUpdateAsked;
		},
		kComes));
	ASSERT_TRUE(CallbackTimer::waitFor("activate", 3, kComes));
	ASSERT_TRUE(CallbackTimer::waitFor("deactivate", 2, kComes));
	ASSERT_TRUE(rig.release(source)) << "destroy did not come";

	const auto calls = CallbackTimer::calls();
	for (const char *callback :
	     {"create", "update", "activate", "deactivate", "get_properties", "save", "button:setting_refresh_devices",
	      "button:setting_button_connect_to_device", "destroy"})
		EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
					[&](const CallbackCall &call) { return call.callback == callback; }))
			<< callback << " was not called";
	expectAllPrompt(calls);

	// Nothing of it reaches the program once the frames already in OBS's
	// output pipeline are through, and none of its threads is left (a
	// usbmuxd request that was given up ends once usbmuxd answers again).
	EXPECT_FALSE(patternAfterBlack(rig, 500ms)) << "a picture after destroy";
	c.set(rig.sim, false);
	EXPECT_TRUE(testsupport::waitUntil([&] { return threadCount() <= threadsBefore; }, 3s))
		<< threadCount() << " threads, " << threadsBefore << " before the source";

	// A source made under the fault streams once the device can be reached:
	// when the fault goes, or when usbmuxd lists the device again.
	if (!c.afterPicture)
		c.set(rig.sim, true);
	const size_t added = rig.out.count(std::string("Did Add device ") + kUdidA);
	obs_source_t *second = rig.create(makeSettings(kUdidA));
	ASSERT_NE(second, nullptr);
	rig.host->setProgram(second);
	if (c.afterPicture) {
		ASSERT_TRUE(rig.waitForFreshPattern(kPictureComes));
		c.set(rig.sim, true);
	}
	std::this_thread::sleep_for(700ms);
	Clock::time_point reachable = Clock::now();
	c.set(rig.sim, false);
	if (c.hidesDevices) {
		const auto listed = waitForLine(rig, std::string("Did Add device ") + kUdidA, added, kComes);
		ASSERT_TRUE(listed) << "the device was not listed again";
		reachable = *listed;
	}
	std::optional<Clock::time_point> flowing;
	ASSERT_TRUE(rig.sim.waitFor(
		[&](const devicesim::Simulator &s) {
			for (const auto &frame : s.sentFrames(kUdidA))
				if (frame.sent >= reachable) {
					flowing = frame.sent;
					return true;
				}
			return false;
		},
		kPictureComes))
		<< "the device's stream did not flow again";
	EXPECT_LT(*flowing - reachable, kReachableToStream);
	ASSERT_TRUE(rig.waitForFreshPattern(kPictureComes)) << "no picture after the fault";
	expectAllPrompt(CallbackTimer::calls());
}

INSTANTIATE_TEST_SUITE_P(Conditions, NeverWaits, ::testing::ValuesIn(deviceConditions()),
			 [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Names, pacing, a selection acted on once, a fast stream

class CameraSource : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(rig.ok()); }
	void TearDown() override
	{
		if (HasFailure())
			std::cerr << "--- standard output of the test ---\n" << rig.out.text();
	}
	CameraRig rig;
};

// The only device's lockdown service never answers: the source is made at
// once, lists the device by its UDID (as waiting for "Trust") and streams
// it, and goes promptly; a name that starts answering shows in the list.
TEST_F(CameraSource, SilentLockdownServiceHoldsNothingUp)
{
	rig.sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	rig.sim.setNameReply(kUdidA, devicesim::NameReply::NoReply);
	const std::vector<ListItem> byUdid = {{"None", "null"}, {kUdidA + " (waiting for Trust)", kUdidA}};

	for (bool nameAnswersLater : {false, true}) {
		SCOPED_TRACE(nameAnswersLater ? "the name starts answering" : "the name never answers");
		CallbackTimer::clear();
		const auto created = Clock::now();
		obs_source_t *source = rig.create(makeSettings("null"));
		ASSERT_NE(source, nullptr);
		rig.host->setProgram(source);
		EXPECT_TRUE(testsupport::waitUntil([&] { return CameraRig::deviceItems(source) == byUdid; }, 1s));
		// Streamed at once, not after the name: timed at the simulator, by the
		// first frame it writes.
		std::optional<Clock::time_point> flowing;
		ASSERT_TRUE(rig.sim.waitFor(
			[&](const devicesim::Simulator &s) {
				for (const auto &frame : s.sentFrames(kUdidA))
					if (frame.sent >= created) {
						flowing = frame.sent;
						return true;
					}
				return false;
			},
			kComes))
			<< "the device does not stream";
		ASSERT_TRUE(rig.waitForFreshPattern(kPictureComes)) << "the device is not shown";
		EXPECT_LT(*flowing - created, kReachableToStream);
		EXPECT_EQ(CameraRig::savedUuid(source), kUdidA) << "the single device is not chosen";

		if (nameAnswersLater) {
			rig.sim.setNameReply(kUdidA, devicesim::NameReply::Name);
			const std::vector<ListItem> byName = {{"None", "null"}, {"Anna's iPhone", kUdidA}};
			EXPECT_TRUE(
				testsupport::waitUntil([&] { return CameraRig::deviceItems(source) == byName; }, 10s))
				<< "the name never showed";
			rig.sim.setNameReply(kUdidA, devicesim::NameReply::NoReply);
		}
		ASSERT_TRUE(rig.release(source));
		expectAllPrompt(CallbackTimer::calls());
		std::this_thread::sleep_for(300ms); // its frames are through OBS's output pipeline
	}
}

// The single device chosen by itself is written into the source's settings
// on a thread where libobs lets a source write them (OBS's UI thread, which
// the source queues it to; or building the properties, saving, if sooner),
// not from the source's own threads meanwhile. Until then the settings still
// say "None", and an update that brings that stale "None" keeps the choice.
TEST_F(CameraSource, AutomaticChoiceIsWrittenOnOBSsThread)
{
	rig.sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	struct Case {
		const char *name;
		std::function<void(obs_source_t *)> write;
	};
	const Case cases[] = {
		{"properties",
		 [](obs_source_t *s) {
			 ObsProperties props(obs_source_properties(s));
		 }},
		{"save",
		 [](obs_source_t *s) {
			 ObsData saved(obs_save_source(s));
		 }},
		{"OBS's UI thread",
		 [this](obs_source_t *) {
			 EXPECT_GT(rig.host->runUiTasks(), 0u);
		 }},
	};
	auto liveUuid = [](obs_source_t *s) {
		ObsData settings(obs_source_get_settings(s));
		return std::string(obs_data_get_string(settings.get(), "setting_device_uuid"));
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		obs_source_t *source = rig.create(makeSettings("null"));
		ASSERT_NE(source, nullptr);
		rig.host->setProgram(source);
		ASSERT_TRUE(rig.waitForOpenStreams(kUdidA, 1, kComes)) << "the single device was not chosen";
		ASSERT_TRUE(rig.waitForFreshPattern(kPictureComes)) << "the single device is not shown";
		EXPECT_EQ(liveUuid(source), "null") << "written from the source's own threads";

		const size_t connects = rig.sim.countRequests("Connect", devicesim::kAppPort);
		ObsData stale(obs_source_get_settings(source));
		CameraRig::update(source, ObsData(obs_data_create_from_json(obs_data_get_json(stale.get()))));
		ASSERT_TRUE(CallbackTimer::waitFor("update", 1, kComes));
		std::this_thread::sleep_for(300ms);
		EXPECT_TRUE(rig.waitForFreshPattern(kPictureComes)) << "the stale \"None\" cleared the picture";
		EXPECT_EQ(rig.sim.countRequests("Connect", devicesim::kAppPort), connects);

		c.write(source);
		EXPECT_EQ(liveUuid(source), kUdidA);
		ASSERT_TRUE(rig.release(source));
		CallbackTimer::clear();
		std::this_thread::sleep_for(300ms); // its frames are through OBS's output pipeline
	}
}

// Connect requests counted at the simulator while the app does not listen:
// at most ten a second, however often the source is told to reconnect, and
// the first one as soon as the device appears.
TEST_F(CameraSource, ConnectAttemptsArePaced)
{
	obs_source_t *source = rig.create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	rig.host->setProgram(source);
	std::this_thread::sleep_for(300ms);

	rig.sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	rig.sim.setPortRefused(kUdidA, devicesim::kAppPort, true);
	const auto appeared = waitForLine(rig, std::string("Did Add device ") + kUdidA, 0, kComes);
	ASSERT_TRUE(appeared);

	// Reconnect pressed again and again, and the source hidden and shown.
	for (int i = 0; i < 20; i++) {
		CameraRig::press(source, "setting_button_connect_to_device");
		if (i % 5 == 0) {
			rig.host->setProgram(nullptr);
			rig.host->setProgram(source);
		}
		std::this_thread::sleep_for(75ms);
	}
	std::this_thread::sleep_for(1s);

	std::vector<Clock::time_point> times;
	for (const auto &request : rig.sim.requests())
		if (request.messageType == "Connect" && request.port == devicesim::kAppPort)
			times.push_back(request.time);
	ASSERT_FALSE(times.empty());
	EXPECT_LT(times.front() - *appeared, 300ms) << "the first attempt waited";
	size_t most = 0;
	for (size_t i = 0; i < times.size(); i++)
		most = std::max<size_t>(most, std::count_if(times.begin() + ptrdiff_t(i), times.end(),
							    [&](Clock::time_point t) { return t - times[i] < 1s; }));
	EXPECT_LE(most, 10u) << times.size() << " attempts in all";
	EXPECT_GE(times.size(), 5u) << "the presses did not lead to attempts";
	ASSERT_TRUE(rig.release(source));
}

// A selection made while OBS runs is acted on once: another device plugged in
// and out, deactivation and activation and a change of another option neither
// reconnect nor clear the selected device's picture.
TEST_F(CameraSource, SelectionIsActedOnOnce)
{
	rig.sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	rig.sim.attach(deviceConfig(kUdidB, "Ben's iPad"));
	obs_source_t *source = rig.create(makeSettings("null"));
	ASSERT_NE(source, nullptr);
	rig.host->setProgram(source);
	std::this_thread::sleep_for(500ms);
	rig.select(source, kUdidA);
	ASSERT_TRUE(rig.waitForFreshPattern(kPictureComes));
	std::this_thread::sleep_for(300ms); // the frames before the picture are through the pipeline
	const size_t connects = rig.sim.countRequests("Connect", devicesim::kAppPort);

	// Hidden and shown: the program is black while the source is off it.
	rig.host->setProgram(nullptr);
	ASSERT_TRUE(rig.log.waitFor("[obs-lumavey-plugin] Deactivating", 1, kComes));
	std::this_thread::sleep_for(300ms);
	rig.host->setProgram(source);
	ASSERT_TRUE(rig.log.waitFor("[obs-lumavey-plugin] Activating", 2, kComes));
	// The black frames of the hidden source are through the pipeline.
	ASSERT_TRUE(rig.waitForFreshPattern(kPictureComes));

	// From here on no program frame is black.
	std::atomic<int> blank{0}, shown{0};
	rig.host->setFrameListener([&](const obshost::Frame &frame) { (isBlack(frame) ? blank : shown)++; });
	rig.sim.attach(deviceConfig(kUdidC, "Carl's iPad"));
	ASSERT_TRUE(waitForLine(rig, std::string("Did Add device ") + kUdidC, 0, kComes));
	rig.sim.detach(kUdidC);
	ASSERT_TRUE(waitForLine(rig, std::string("Did Remove device ") + kUdidC, 0, kComes));
	rig.update(source, makeSettings(kUdidA, false, 0));
	std::this_thread::sleep_for(1500ms);
	rig.host->setFrameListener(nullptr);

	EXPECT_EQ(rig.sim.countRequests("Connect", devicesim::kAppPort), connects) << "the device was reconnected";
	EXPECT_EQ(rig.sim.sessions(kUdidA).size(), 1u);
	EXPECT_EQ(rig.sim.openSessions(kUdidA), 1u);
	EXPECT_GT(shown, 0);
	EXPECT_EQ(blank, 0) << "the picture was cleared";
	ASSERT_TRUE(rig.release(source));
}

// Both devices send as fast as they can: switching from one to the other and
// removing the source return at once, the switch is done soon after, and
// nothing reaches the program after destroy.
TEST_F(CameraSource, SwitchAndDestroyUnderAFastStream)
{
	for (const std::string &udid : {kUdidA, kUdidB}) {
		auto device = deviceConfig(udid, udid);
		device.stream.realtime = false;
		rig.sim.attach(device);
	}
	obs_source_t *source = rig.create(makeSettings("null"));
	ASSERT_NE(source, nullptr);
	rig.host->setProgram(source);
	std::this_thread::sleep_for(500ms);
	rig.select(source, kUdidA);
	const auto fromA = rig.waitForFreshPattern(kPictureComes, 100);
	ASSERT_TRUE(fromA) << "A does not stream";

	CallbackTimer::clear();
	rig.select(source, kUdidB);
	ASSERT_TRUE(CallbackTimer::waitFor("update", 1, kComes));
	const auto asked = CallbackTimer::calls("update").front().started;
	ASSERT_TRUE(rig.sim.waitFor(
		[](const devicesim::Simulator &s) {
			return s.openSessions(kUdidA) == 0 && s.openSessions(kUdidB) == 1;
		},
		kComes));
	const auto closed = rig.sim.sessions(kUdidA).back().closed;
	ASSERT_TRUE(closed);
	EXPECT_LT(*closed - asked, 1s) << "A's stream was closed late";
	// B counts its frames from 0, far below A's by now.
	EXPECT_TRUE(rig.host->waitForFrame(
		[&](const obshost::Frame &f) {
			auto n = frameNumber(f);
			return n && *n < *fromA;
		},
		kPictureComes))
		<< "the picture did not switch";

	ASSERT_TRUE(rig.release(source));
	expectAllPrompt(CallbackTimer::calls());
	EXPECT_FALSE(patternAfterBlack(rig, 500ms)) << "a picture after destroy";
	EXPECT_TRUE(rig.sim.waitFor([](const devicesim::Simulator &s) { return s.openSessions() == 0; }, 2s));
}

} // namespace
