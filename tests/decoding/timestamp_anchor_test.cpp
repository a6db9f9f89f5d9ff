// SPDX-License-Identifier: GPL-2.0-or-later
// Where a stream's pictures are anchored: the first picture (and the first
// after a reset, or after a gap long enough for libobs to start its clock
// again) is stamped with its hand-off, not with its arrival, so that the
// time it took to come out is not added to every later picture; the later
// pictures go back to the arrival cadence without a step back. When libobs's
// next render is known, the anchor is that render less the first picture's
// own delay instead (as late as the later pictures are, within bounds), so
// that where the render falls no longer matters. After a
// shorter gap the timestamps go on one period after the last, so that the
// gap is not added to every later picture either.

#include "decoding/timestamp_anchor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPeriod = 1'000'000'000 / 60;
constexpr int64_t kStart = 1'000'000'000'000; // an arbitrary host-clock time
constexpr TimestampAnchor::Tuning kTuning = TimestampAnchor::kVideo;

// A stream whose first picture comes out late by firstDelay and every later
// one by laterDelay after its arrival; the arrivals are the cadence.
struct AnchorCase {
	const char *name;
	int64_t firstDelay;
	int64_t laterDelay;
	int64_t expectedFirst; // the first picture's timestamp, from its arrival
	int backOnCadence;     // from this picture on, the timestamp is the cadence again
};

void PrintTo(const AnchorCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingTimestampAnchor : public testing::TestWithParam<AnchorCase> {};

TEST_P(DecodingTimestampAnchor, FirstPictureAtItsHandOffThenTheCadence)
{
	const AnchorCase &c = GetParam();
	TimestampAnchor anchor;
	std::vector<int64_t> stamps;
	int64_t output = 0;
	for (int i = 0; i < 40; i++) {
		// One decoder: each picture comes out after the one before it.
		const int64_t cadence = kStart + i * kPeriod;
		output = std::max(cadence + (i == 0 ? c.firstDelay : c.laterDelay), output + kMs);
		stamps.push_back(int64_t(anchor.next(uint64_t(cadence), uint64_t(cadence), uint64_t(output), kPeriod)));
		EXPECT_LE(stamps.back(), output) << "stamped after its hand-off, picture " << i;
	}
	EXPECT_EQ(stamps[0] - kStart, c.expectedFirst);
	for (size_t i = 1; i < stamps.size(); i++) {
		const int64_t cadence = kStart + int64_t(i) * kPeriod;
		EXPECT_GE(stamps[i] - stamps[i - 1], kTuning.stepNs) << "picture " << i;
		if (int(i) >= c.backOnCadence) {
			EXPECT_EQ(stamps[i], cadence) << "picture " << i;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(DecodingTimestamps, DecodingTimestampAnchor,
			 testing::Values(
				 // Decoder opening and the first keyframe: 25 ms, then 3 ms a picture.
				 AnchorCase{"SlowFirstPicture", 25 * kMs, 3 * kMs, 25 * kMs, 2},
				 AnchorCase{"FastFirstPicture", kMs, kMs, kMs, 1},
				 // Held up for longer than two periods: the pictures that arrived
				 // meanwhile follow the anchor step by step until the cadence passes it.
				 AnchorCase{"FirstPictureAfterThreePeriods", 3 * kPeriod + 4 * kMs, 2 * kMs,
					    3 * kPeriod + 4 * kMs, 4},
				 // A first picture that sat in a queue for seconds waited behind
				 // others, not for its decoder: it stays on the cadence.
				 AnchorCase{"FirstPictureTenSecondsLate", 10'000 * kMs, 3 * kMs, 0, 1}),
			 [](const testing::TestParamInfo<AnchorCase> &info) { return info.param.name; });

// The first picture, handed on delay after its arrival, before a render
// interval ahead of the next render.
struct RenderCase {
	const char *name;
	int64_t delay;
	int64_t interval;
	int64_t untilRender;    // from the hand-off to libobs's next render
	int64_t expectedMargin; // the anchor lies this much before that render
};

void PrintTo(const RenderCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingTimestampRender : public testing::TestWithParam<RenderCase> {};

TEST_P(DecodingTimestampRender, AnchorIsTheNextRenderLessTheFirstPicturesDelay)
{
	const RenderCase &c = GetParam();
	TimestampAnchor anchor;
	const int64_t output = kStart + c.delay, render = output + c.untilRender;
	const int64_t first = int64_t(anchor.next(uint64_t(kStart), uint64_t(kStart), uint64_t(output), 0,
						  {uint64_t(render), uint64_t(c.interval)}));
	EXPECT_EQ(render - first, c.expectedMargin);
	// The next picture is back on its cadence once that is later.
	int64_t cadence = kStart, last = first;
	for (int i = 1; i < 10; i++) {
		cadence += kPeriod;
		last = int64_t(anchor.next(uint64_t(cadence), uint64_t(cadence), uint64_t(cadence + 3 * kMs), kPeriod,
					   TimestampAnchor::Render{0, 0}));
	}
	EXPECT_EQ(last, cadence);
}

INSTANTIATE_TEST_SUITE_P(DecodingTimestamps, DecodingTimestampRender,
			 testing::Values(
				 // As late as the first picture came out.
				 RenderCase{"Delay5ms", 5 * kMs, kPeriod, 10 * kMs, 5 * kMs},
				 // At least the least margin, even for a picture out at once.
				 RenderCase{"DelayBelowTheLeastMargin", kMs / 2, kPeriod, 3 * kMs, kTuning.minMarginNs},
				 // A slow first picture: half a render interval at most.
				 RenderCase{"Delay25msAt60", 25 * kMs, kPeriod, kMs, kPeriod / 2},
				 RenderCase{"Delay25msAt30", 25 * kMs, 2 * kPeriod, 20 * kMs, 2 * kPeriod / 2}),
			 [](const testing::TestParamInfo<RenderCase> &info) { return info.param.name; });

TEST(DecodingTimestamps, WithoutLibobsNoRenderIsKnown)
{
	const TimestampAnchor::Render render = TimestampAnchor::nextRender(uint64_t(kStart));
	EXPECT_EQ(render.nextNs, 0u);
	EXPECT_EQ(render.intervalNs, 0u);
}

// A stream at its cadence with one gap of gap ns after picture 20 (the
// pictures of the gap lost, the sender stalled), each picture handed on
// 3 ms after its arrival.
struct GapCase {
	const char *name;
	int64_t gap;
	int64_t afterGap; // the first timestamp after the gap, from the last before it
};

void PrintTo(const GapCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingTimestampGap : public testing::TestWithParam<GapCase> {};

TEST_P(DecodingTimestampGap, TimestampsGoOnWhereLibobsClockStood)
{
	const GapCase &c = GetParam();
	TimestampAnchor anchor;
	int64_t arrival = kStart;
	std::vector<int64_t> stamps;
	for (int i = 0; i < 60; i++) {
		if (i == 21)
			arrival += c.gap;
		// A stream starting after a gap of seconds is resynced to its arrival by the smoother.
		stamps.push_back(int64_t(
			anchor.next(uint64_t(arrival), uint64_t(arrival), uint64_t(arrival + 3 * kMs), kPeriod)));
		arrival += kPeriod;
	}
	EXPECT_EQ(stamps[21] - stamps[20], c.afterGap);
	// (After a new anchor the next picture is back on the cadence.)
	for (size_t i = 23; i < stamps.size(); i++)
		EXPECT_EQ(stamps[i] - stamps[i - 1], kPeriod) << "picture " << i << ": off the cadence";
}

INSTANTIATE_TEST_SUITE_P(
	DecodingTimestamps, DecodingTimestampGap,
	testing::Values(
		// Delivery jitter: no gap.
		GapCase{"HalfAPeriodLate", kPeriod / 2, kPeriod + kPeriod / 2},
		// One picture lost, a stall of the stream, one nearly as long as libobs keeps its clock.
		GapCase{"OnePictureLost", kPeriod, kPeriod}, GapCase{"Stall300ms", 300 * kMs, kPeriod},
		GapCase{"Stall1900ms", 1'900 * kMs, kPeriod},
		// Longer than libobs keeps its clock: anchored again at the hand-off.
		GapCase{"Stall2500ms", 2'500 * kMs, kPeriod + 2'500 * kMs + 3 * kMs}),
	[](const testing::TestParamInfo<GapCase> &info) { return info.param.name; });

TEST(DecodingTimestamps, GapsAreTakenOutUntilTheNextAnchor)
{
	// Two stalls of 300 ms: the timestamps lie 600 ms behind the cadence;
	// a reset (a new stream) anchors at the hand-off again.
	TimestampAnchor anchor;
	int64_t arrival = kStart;
	auto next = [&](int64_t delay) {
		const int64_t stamp =
			int64_t(anchor.next(uint64_t(arrival), uint64_t(arrival), uint64_t(arrival + delay), kPeriod));
		arrival += kPeriod;
		return stamp;
	};
	EXPECT_EQ(next(20 * kMs), kStart + 20 * kMs);
	for (int i = 0; i < 10; i++)
		next(3 * kMs);
	for (int stall = 0; stall < 2; stall++) {
		arrival += 300 * kMs;
		for (int i = 0; i < 10; i++)
			next(3 * kMs);
	}
	const int64_t at = arrival;
	EXPECT_EQ(next(3 * kMs), at - 600 * kMs);

	anchor.reset();
	const int64_t again = arrival;
	EXPECT_EQ(next(10 * kMs), again + 10 * kMs);
	EXPECT_EQ(next(3 * kMs), again + kPeriod) << "not back on the cadence";
}

TEST(DecodingTimestamps, AnchorNeverStepsBackAcrossAReset)
{
	// A new stream whose first picture comes out at once, right after the
	// old stream's last (a switch within a frame): still after it.
	TimestampAnchor anchor;
	anchor.next(uint64_t(kStart), uint64_t(kStart), uint64_t(kStart + 20 * kMs), 0);
	const int64_t last = int64_t(anchor.next(uint64_t(kStart + kPeriod), uint64_t(kStart + kPeriod),
						 uint64_t(kStart + 23 * kMs), kPeriod));
	anchor.reset();
	const int64_t first = int64_t(anchor.next(uint64_t(kStart + 18 * kMs), uint64_t(kStart + 18 * kMs),
						  uint64_t(kStart + 20 * kMs), kPeriod));
	EXPECT_GE(first, last + kTuning.stepNs);
}

} // namespace
