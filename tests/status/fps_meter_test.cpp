// SPDX-License-Identifier: GPL-2.0-or-later
// Frames per second over the last seconds, from sampled frame counts.

#include "status/fps_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

using namespace std::chrono_literals;
using status::FpsMeter;

const FpsMeter::Clock::time_point kStart{std::chrono::hours(1)};

TEST(StatusFpsMeter, RateOverTheWindowOnceItIsHalfFull)
{
	const struct {
		const char *what;
		double fps;
		std::chrono::milliseconds samplePeriod;
	} cases[] = {
		{"60 fps sampled four times a second", 60, 250ms},
		{"30 fps sampled at odd times", 30, 333ms},
		{"a low rate", 1, 250ms},
		{"no frames", 0, 250ms},
	};
	for (const auto &c : cases) {
		FpsMeter meter;
		bool shown = false;
		for (auto t = 0ms; t <= 5s; t += c.samplePeriod) {
			meter.sample(kStart + t, static_cast<uint64_t>(std::floor(c.fps * t.count() / 1000.0)));
			if (t < 1s) {
				EXPECT_FALSE(meter.fps()) << c.what << ": a rate after " << t.count() << " ms";
			} else if (t >= 1s + c.samplePeriod) {
				ASSERT_TRUE(meter.fps()) << c.what << " at " << t.count() << " ms";
				EXPECT_NEAR(*meter.fps(), c.fps, 1.0) << c.what << " at " << t.count() << " ms";
				shown = true;
			}
		}
		EXPECT_TRUE(shown) << c.what;
	}
}

TEST(StatusFpsMeter, FollowsAChangeOfRateWithinTheWindow)
{
	FpsMeter meter;
	uint64_t frames = 0;
	auto t = 0ms;
	for (; t < 5s; t += 250ms, frames += 15) // 60 fps
		meter.sample(kStart + t, frames);
	for (const auto end = t + 3s; t < end; t += 250ms, frames += 5) // 20 fps
		meter.sample(kStart + t, frames);
	ASSERT_TRUE(meter.fps());
	EXPECT_NEAR(*meter.fps(), 20, 0.5) << "the old rate still counts after the window passed";
}

TEST(StatusFpsMeter, ACounterThatStartsAgainStartsTheMeasurementAgain)
{
	FpsMeter meter;
	for (auto t = 0ms; t <= 3s; t += 250ms)
		meter.sample(kStart + t, static_cast<uint64_t>(t.count() * 30 / 1000));
	ASSERT_TRUE(meter.fps());
	meter.sample(kStart + 3250ms, 0);
	EXPECT_FALSE(meter.fps()) << "a lower count made a rate";

	meter.reset();
	EXPECT_FALSE(meter.fps());
}

// The number shown in the status line: steady while the measurement wobbles
// around a rate, quick after a jump, true after a slow drift.
TEST(StatusFpsMeter, TheShownRateNeitherFlickersNorSticks)
{
	// 53 frames every 1.75 s (30.3 fps) in uneven ticks: the rate over the
	// window wobbles between 30.0 and 30.5, so its rounding flips every tick.
	const int uneven[] = {7, 8, 7, 8, 7, 8, 8};
	FpsMeter meter;
	uint64_t frames = 0;
	auto t = 0ms;
	std::optional<int> first;
	int roundingFlips = 0;
	std::optional<long> lastRounded;
	for (int i = 0; t < 30s; i++, t += 250ms) {
		meter.sample(kStart + t, frames);
		frames += uneven[i % 7];
		if (const auto fps = meter.fps()) {
			if (lastRounded && std::lround(*fps) != *lastRounded)
				roundingFlips++;
			lastRounded = std::lround(*fps);
		}
		if (!meter.shown())
			continue;
		if (!first)
			first = meter.shown();
		EXPECT_EQ(meter.shown(), first) << "the shown rate changed at " << t.count() << " ms";
	}
	ASSERT_TRUE(first);
	EXPECT_TRUE(*first == 30 || *first == 31) << *first;
	EXPECT_GT(roundingFlips, 20) << "the measurement did not wobble: the case shows nothing";

	// A jump to 16 fps: shown as soon as the window says so.
	const auto jumped = t;
	for (; t < jumped + 3s; t += 250ms, frames += 4) // 16 fps
		meter.sample(kStart + t, frames);
	ASSERT_TRUE(meter.shown());
	EXPECT_EQ(*meter.shown(), 16) << "a jump was not followed within the window";

	// A slow drift to 15 fps (less than the jump): shown once it held.
	const int drift[] = {4, 4, 4, 3}; // 15 fps
	const auto drifted = t;
	std::optional<std::chrono::milliseconds> changedAt;
	for (int i = 0; t < drifted + 10s; i++, t += 250ms) {
		meter.sample(kStart + t, frames);
		frames += drift[i % 4];
		if (!changedAt && meter.shown() == 15)
			changedAt = t - drifted;
	}
	ASSERT_TRUE(changedAt) << "a drift of one frame per second was never shown";
	EXPECT_GE(*changedAt, FpsMeter::kSettle) << "shown before it held";
	EXPECT_LE(*changedAt, 2s + FpsMeter::kSettle + 1s);

	meter.reset();
	EXPECT_FALSE(meter.shown());
}

} // namespace
