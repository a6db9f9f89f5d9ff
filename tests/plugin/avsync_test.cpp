// SPDX-License-Identifier: GPL-2.0-or-later
// Sound and picture of the plug-in stay together at OBS's output: the built
// module in the real libobs, fed by the simulator's sync marks (a tone burst
// at every whole second of device time, the picture numbered), with the
// device's clock 2 % fast against the host's so that a fault shows within
// seconds. (Fast: the sound then arrives ahead of a count of its samples,
// which libobs cannot hide; sound that falls behind its timestamps makes
// libobs add audio buffering, and in Normal it then sometimes keeps the
// picture with it.)
//
// libobs follows a source's audio timestamps only in steps: while they stay
// within 70 ms of its own sample count it keeps counting, then it jumps to
// them. Timestamps on the host clock thus give an offset that saws within
// about 70 ms (a period of 3.5 s at 2 %) around a steady value; audio
// timestamps that only count samples from the first one, or (in Normal,
// where libobs plays the picture by its timestamps) video timestamps that
// only count frames, move away by 20 ms every second and never come back.
// (A constant offset between the clocks of sound and picture does not show:
// libobs takes a timestamp far from its own clock as another clock and maps
// it onto its own.)

#include "avsync/offset_summary.hpp"
#include "avsync/sync_meter.hpp"
#include "devicesim/simulator.hpp"
#include "obshost/host.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <obs.h>

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kWidth = 320, kHeight = 180;
constexpr int kFps = 30;
constexpr uint32_t kCanvasFps = 60;
constexpr uint32_t kSampleRate = 48000;
constexpr const char *kUdid = "00008101-000A1B2C3D4E5A01";
// Device seconds measured, and the first ones left out while libobs settles.
constexpr auto kMeasured = 16s;
constexpr double kSkipSeconds = 3;

struct SyncCase {
	const char *name;
	int latency;         // the source's setting: 1 Low, 0 Normal
	double clockPercent; // how much faster the device's clock runs
};

void PrintTo(const SyncCase &c, std::ostream *out)
{
	*out << c.name;
}

class PluginAvSync : public ::testing::TestWithParam<SyncCase> {};

struct ObsDataDeleter {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};

// libobs's debug line for an audio timestamp it no longer smoothed away but
// jumped to.
constexpr const char *kSmoothingLine = "Audio timestamp for 'camera' exceeded TS_SMOOTHING_THRESHOLD";

struct Measured {
	avsync::OffsetSummary summary;
	size_t smoothingJumps = 0;
};

// Runs the plug-in's source on the program for `measured` device seconds
// (after kSkipSeconds) with the case's device clock and sums the offsets up.
void measure(const SyncCase &c, std::chrono::seconds measured, Measured &out)
{
	testsupport::LogCapture log;
	devicesim::Simulator sim;
	setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
	obshost::Host host({kWidth, kHeight, kCanvasFps, kSampleRate});
	ASSERT_TRUE(host.ok());
	ASSERT_TRUE(host.loadModule(LUMAVEY_MODULE_PATH, LUMAVEY_MODULE_DATA_PATH));

	devicesim::DeviceConfig device;
	device.udid = kUdid;
	device.name = "Sync iPhone";
	device.stream.width = kWidth;
	device.stream.height = kHeight;
	device.stream.fps = kFps;
	device.stream.bitrateKbps = 300;
	device.stream.keyframeInterval = kFps;
	device.stream.toneMarks = true;
	device.stream.sampleRate = static_cast<int>(kSampleRate);
	device.stream.paceScale = 1.0 / (1.0 + c.clockPercent / 100.0);
	sim.attach(device);

	avsync::SyncMeter meter(host, kSampleRate);
	std::unique_ptr<obs_data_t, ObsDataDeleter> settings(obs_data_create());
	obs_data_set_string(settings.get(), "setting_device_uuid", kUdid);
	obs_data_set_int(settings.get(), "latency", c.latency);
	obs_source_t *source = host.createSource("lumavey-source", "camera", settings.get());
	ASSERT_NE(source, nullptr);
	host.setProgram(source);
	ASSERT_TRUE(testsupport::waitUntil([&] { return meter.picturesSeen() > 0; }, 10s));
	std::this_thread::sleep_for(measured + std::chrono::duration<double>(kSkipSeconds) + 1s);
	host.setProgram(nullptr);

	const auto sent = sim.sentFrames(kUdid);
	ASSERT_FALSE(sent.empty());
	ASSERT_EQ(sim.sessions(kUdid).size(), 1u) << "the stream was reopened: the marks no longer pair";
	const auto offsets = meter.offsets(sent.front().frameNumber, kFps);
	// Start and end: the mean over about one period of libobs's saw each.
	out.summary = avsync::summarize(offsets, kSkipSeconds, 4);
	out.smoothingJumps = log.countPrefix(kSmoothingLine);
	const avsync::OffsetSummary &s = out.summary;
	std::string series;
	for (const auto &o : offsets)
		series += std::to_string(o.second) + ":" + std::to_string(static_cast<int>(o.offsetMs)) + " ";
	printf("offsets (device second: ms): %s\n", series.c_str());
	printf("offset start %.1f ms, end %.1f ms, min %.1f ms, max %.1f ms, drift %+.1f ms, slope %+.1f ms/min, "
	       "%zu libobs smoothing jumps\n",
	       s.startMs, s.endMs, s.minMs, s.maxMs, s.driftMs, s.slopeMsPerMinute, out.smoothingJumps);
	// Most marks reach the program and pair with their picture (a jump of
	// libobs's audio timing can swallow one).
	EXPECT_GE(s.count, size_t(measured.count()) * 5 / 8)
		<< meter.marksSeen() << " marks, " << meter.picturesSeen() << " pictures seen";
}

TEST_P(PluginAvSync, OffsetStaysWithinLibobsSmoothingOfAStartingValue)
{
	if (!getenv("DISPLAY"))
		GTEST_SKIP() << "needs an X display: source scripts/xvfb.sh; start_xvfb";
	Measured m;
	measure(GetParam(), kMeasured, m);
	if (HasFatalFailure())
		return;
	const avsync::OffsetSummary &s = m.summary;

	// A sane offset: libobs's buffering and a few frames, not seconds.
	EXPECT_GT(s.minMs, -300.0);
	EXPECT_LT(s.maxMs, 300.0);
	// No drift beyond libobs's own smoothing (70 ms), picture steps and a
	// loaded machine's jitter; 16 s of drift at 2 % would be 320 ms.
	EXPECT_LT(s.maxMs - s.minMs, 150.0);
	EXPECT_LT(std::abs(s.driftMs), 90.0);
	EXPECT_LT(std::abs(s.slopeMsPerMinute), 600.0); // 10 ms a second
}

INSTANTIATE_TEST_SUITE_P(Modes, PluginAvSync,
			 ::testing::Values(SyncCase{"LowDeviceClockFast", 1, 2.0},
					   SyncCase{"NormalDeviceClockFast", 0, 2.0}),
			 [](const auto &info) { return std::string(info.param.name); });

// A device clock off by less than the plug-in's resampling can make up
// (0.5 %): the count of samples libobs places the sound by is kept with the
// host-clock timestamps, so libobs never has to jump to them and the offset
// stays flat. Uncorrected, 0.3 % takes the count 70 ms away in 23 s: libobs
// jumps (and logs it) and the offset saws over about 70 ms.
class PluginAvSyncCompensated : public ::testing::TestWithParam<SyncCase> {};

TEST_P(PluginAvSyncCompensated, OffsetStaysFlatWithoutLibobsJumps)
{
	if (!getenv("DISPLAY"))
		GTEST_SKIP() << "needs an X display: source scripts/xvfb.sh; start_xvfb";
	Measured m;
	measure(GetParam(), 40s, m);
	if (HasFatalFailure())
		return;
	const avsync::OffsetSummary &s = m.summary;

	EXPECT_EQ(m.smoothingJumps, 0u) << "libobs jumped to the audio timestamps";
	// The canvas's frame (16.7 ms: in Normal the picture's phase against
	// the canvas slides by 3 ms a second at 0.3 %), the first seconds while
	// the loop learns the clock and a loaded machine's jitter, but not
	// libobs's 70 ms saw (uncorrected: range 70 ms, drift about +45 ms).
	EXPECT_LT(s.maxMs - s.minMs, 45.0);
	EXPECT_LT(std::abs(s.driftMs), 25.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PluginAvSyncCompensated,
			 ::testing::Values(SyncCase{"LowDeviceClockFast", 1, 0.3},
					   SyncCase{"NormalDeviceClockFast", 0, 0.3}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
