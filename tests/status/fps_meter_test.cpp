// Frames per second over the last seconds, from sampled frame counts.

#include "status/fps_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>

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

} // namespace
