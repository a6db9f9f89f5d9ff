// SPDX-License-Identifier: GPL-2.0-or-later
// The loop that keeps libobs's sample count with the host-clock timestamps,
// with the times given: a device whose clock runs at some rate against the
// host's sends 1024-sample blocks, each stamped when it is due on the host
// clock (plus jitter), and the samples handed on are what an ideal
// resampler makes of the block with the loop's correction.

#include "decoding/clock_drift_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 1024;
constexpr int64_t kStart = 5'000'000'000'000; // an arbitrary host-clock time
constexpr double kMs = 1e6;

// Deterministic jitter in [-amplitude, amplitude] ns.
class Jitter {
public:
	explicit Jitter(int64_t amplitude) : amplitude(amplitude) {}
	int64_t next()
	{
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return amplitude ? int64_t(state >> 33) % (2 * amplitude + 1) - amplitude : 0;
	}

private:
	int64_t amplitude;
	uint64_t state = 7;
};

struct LoopRun {
	double maxAbsErrorMs = 0;  // after the first blocks
	double lastAbsErrorMs = 0; // the largest over the last 10 s
	double minCorrection = 1, maxCorrection = -1;
	double lateCorrectionSpread = 0; // max - min over the last 10 s
	uint64_t anchors = 0;
};

// seconds of host time; the device's clock runs (1 + skew) times as fast.
LoopRun simulate(ClockDriftController &loop, double skew, double seconds, int64_t jitterNs = 0)
{
	LoopRun r;
	Jitter jitter(jitterNs);
	const double blockNs = kBlock * 1e9 / kRate / (1 + skew); // host time per device block
	const auto blocks = size_t(seconds * 1e9 / blockNs);
	const size_t lateFrom = blocks - size_t(10e9 / blockNs);
	double fraction = 0, lateMin = 1, lateMax = -1;
	for (size_t i = 0; i < blocks; i++) {
		const auto timestamp = uint64_t(kStart + int64_t(double(i) * blockNs) + jitter.next());
		const double correction = loop.next(timestamp);
		const double error = std::abs(double(loop.error())) / kMs;
		r.minCorrection = std::min(r.minCorrection, correction);
		r.maxCorrection = std::max(r.maxCorrection, correction);
		r.maxAbsErrorMs = std::max(r.maxAbsErrorMs, error);
		if (i >= lateFrom) {
			r.lastAbsErrorMs =
				std::max(r.lastAbsErrorMs, std::abs(double(loop.error() - loop.target())) / kMs);
			lateMin = std::min(lateMin, correction);
			lateMax = std::max(lateMax, correction);
		}
		fraction += kBlock * (1 + correction);
		const auto frames = uint32_t(std::floor(fraction));
		fraction -= frames;
		loop.handed(frames, kRate);
	}
	r.lateCorrectionSpread = lateMax - lateMin;
	r.anchors = loop.anchors();
	return r;
}

struct ClockCase {
	const char *name;
	double skew;           // device clock rate - 1
	int64_t jitterNs;      // of the timestamps
	double maxErrorMs;     // the loop's error never exceeds this
	double settledErrorMs; // nor, over the last 10 s of a minute, this
	double maxSpread;      // the correction's wobble over those 10 s
};

void PrintTo(const ClockCase &c, std::ostream *out)
{
	*out << c.name;
}

class ClockDrift : public testing::TestWithParam<ClockCase> {};

// Within the cap the loop learns the device's rate (the correction that
// makes the count advance like the host clock: 1 / (1 + skew) - 1), keeps
// the error well inside libobs's 70 ms, so libobs never jumps (one anchor:
// the first block), and holds it at what it was after the settling time
// (which at 0.3 % has grown to 9 ms by then).
TEST_P(ClockDrift, LearnsTheDeviceRateAndHoldsTheCountWithTheTimestamps)
{
	const ClockCase &c = GetParam();
	ClockDriftController loop;
	const LoopRun r = simulate(loop, c.skew, 60, c.jitterNs);
	const double wanted = 1 / (1 + c.skew) - 1;
	EXPECT_EQ(r.anchors, 1u) << "libobs would have jumped";
	EXPECT_LT(r.maxAbsErrorMs, c.maxErrorMs);
	EXPECT_LT(r.lastAbsErrorMs, c.settledErrorMs);
	EXPECT_NEAR(loop.learntCorrection(), wanted, 20e-6 + std::abs(wanted) * 0.02);
	EXPECT_LT(r.lateCorrectionSpread, c.maxSpread);
	EXPECT_GE(r.minCorrection, -ClockDriftController::kMaxCorrection);
	EXPECT_LE(r.maxCorrection, ClockDriftController::kMaxCorrection);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockDrift,
			 testing::Values(
				 // A true clock: nothing to correct, the correction stays at zero.
				 ClockCase{"TrueClock", 0, 0, 0.1, 0.1, 10e-6},
				 // A device 30 ppm to 300 ppm off either way (0.03 %: a common
				 // crystal; 0.3 %: well beyond one).
				 ClockCase{"FastBy0_03Percent", 0.0003, 0, 1.5, 0.1, 10e-6},
				 ClockCase{"SlowBy0_03Percent", -0.0003, 0, 1.5, 0.1, 10e-6},
				 ClockCase{"FastBy0_3Percent", 0.003, 0, 16, 0.2, 10e-6},
				 ClockCase{"SlowBy0_3Percent", -0.003, 0, 16, 0.2, 10e-6},
				 // Timestamps that jitter (a smoothed arrival time on a busy
				 // machine): the correction wobbles by far less than a listener
				 // hears (0.1 % is under 2 cents).
				 ClockCase{"FastBy0_03PercentWithJitter", 0.0003, 2'000'000, 6, 3, 0.002}),
			 [](const testing::TestParamInfo<ClockCase> &info) { return info.param.name; });

// Beyond the cap the correction stays at the cap (a pitch change no
// listener hears) and libobs is left to jump as it does uncorrected, though
// less often: the loop counts on from each jump as libobs does.
TEST(ClockDriftBeyondTheCap, CorrectsAtTheCapAndLetsLibobsJump)
{
	for (double skew : {0.02, -0.02}) {
		SCOPED_TRACE(skew);
		ClockDriftController loop;
		const LoopRun r = simulate(loop, skew, 30);
		const double cap = ClockDriftController::kMaxCorrection;
		EXPECT_GE(r.minCorrection, -cap);
		EXPECT_LE(r.maxCorrection, cap);
		EXPECT_DOUBLE_EQ(loop.learntCorrection(), skew > 0 ? -cap : cap);
		// 1.5 % left over: libobs's 70 ms are used up in under 5 s.
		EXPECT_GE(r.anchors, 5u);
		EXPECT_LT(r.maxAbsErrorMs, 70.0 + 1);
	}
}

// For the first seconds the loop corrects nothing (the timestamps are still
// finding the stream's phase): a first packet that came late, after which
// the smoothed timestamps move 7 ms back to the cadence, bends no pitch.
TEST(ClockDriftSettling, LeavesTheFirstSecondsAlone)
{
	ClockDriftController loop;
	const double blockNs = kBlock * 1e9 / kRate;
	double worst = 0;
	for (int i = 0; i < 10 * 47; i++) {
		// 7 ms ahead at first, down to 0 within 2 s, as a smoother does
		const double late = 7e6 * std::max(0.0, 1 - i / 94.0);
		const double correction = loop.next(uint64_t(kStart + int64_t(i * blockNs - (7e6 - late))));
		if (i < int(ClockDriftController::kSettleNs / blockNs)) {
			EXPECT_EQ(correction, 0.0) << "block " << i;
		}
		worst = std::max(worst, std::abs(correction));
		loop.handed(kBlock, kRate);
	}
	EXPECT_LT(worst, 1e-5);
	EXPECT_NEAR(double(loop.target()), -7e6, 0.1e6);
}

// A stall or a new stream puts a timestamp far from the count: libobs takes
// it as it is, and so does the loop, keeping what it learnt of the clock.
TEST(ClockDriftJump, CountsOnFromATimestampLibobsJumpsTo)
{
	ClockDriftController loop;
	simulate(loop, 0.001, 30);
	const double learnt = loop.learntCorrection();
	const uint64_t later = uint64_t(kStart) + 40'000'000'000ULL;
	loop.next(later);
	EXPECT_EQ(loop.anchors(), 2u);
	EXPECT_EQ(loop.error(), 0);
	EXPECT_DOUBLE_EQ(loop.learntCorrection(), learnt);
	loop.handed(kBlock, kRate);
	loop.next(later + uint64_t(kBlock) * 1'000'000'000 / kRate);
	EXPECT_EQ(loop.error(), 0);
}

// reset: a new decoder or format starts from nothing: no correction, the
// next block anchors the count.
TEST(ClockDriftReset, ForgetsTheStreamAndTheClock)
{
	ClockDriftController loop;
	simulate(loop, 0.003, 30);
	ASSERT_LT(loop.learntCorrection(), -0.002);
	loop.reset();
	EXPECT_EQ(loop.learntCorrection(), 0.0);
	EXPECT_EQ(loop.anchors(), 0u);
	EXPECT_EQ(loop.next(uint64_t(kStart)), 0.0);
	EXPECT_EQ(loop.anchors(), 1u);
	EXPECT_EQ(loop.error(), 0);
}

// The count changes rate with the blocks: the samples counted at the old
// rate keep their duration.
TEST(ClockDriftRate, CountsEachRateAtItsOwnDuration)
{
	ClockDriftController loop;
	uint64_t t = uint64_t(kStart);
	loop.next(t);
	loop.handed(48000, 48000); // one second
	t += 1'000'000'000;
	loop.next(t);
	EXPECT_EQ(loop.error(), 0);
	loop.handed(22050, 44100); // half a second
	t += 500'000'000;
	loop.next(t);
	EXPECT_EQ(loop.error(), 0);
}

} // namespace
