// SPDX-License-Identifier: GPL-2.0-or-later
// Timestamps from arrival times: the cadence is kept through delivery jitter,
// the host clock is followed over any length of time (a device clock that
// runs fast or slow, audio and video alike), and stalls and bursts do not
// push timestamps into the future (a quarter period at most).

#include "decoding/timestamp_smoother.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kVideoPeriod = 1'000'000'000 / 60;
constexpr int64_t kBlock = 1024LL * 1'000'000'000 / 48000; // one AAC block at 48 kHz
constexpr int64_t kStart = 1'000'000'000'000;              // an arbitrary host-clock time

// Deterministic delivery jitter in [-amplitude, amplitude].
class Jitter {
public:
	explicit Jitter(int64_t amplitude) : amplitude(amplitude) {}
	int64_t next()
	{
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		if (amplitude == 0)
			return 0;
		return int64_t(state >> 33) % (2 * amplitude + 1) - amplitude;
	}

private:
	int64_t amplitude;
	uint64_t state = 42;
};

double stddev(const std::vector<int64_t> &values)
{
	double mean = 0;
	for (int64_t v : values)
		mean += double(v);
	mean /= double(values.size());
	double sum = 0;
	for (int64_t v : values)
		sum += (double(v) - mean) * (double(v) - mean);
	return std::sqrt(sum / double(values.size()));
}

// A stream of units, each captured one period after the last by the
// device's clock (which may run fast or slow against the host's), arriving
// after a fixed delay plus jitter.
struct CadenceCase {
	const char *name;
	bool audio;             // durations given
	int64_t period;         // nominal period by the device's clock
	double clockSkew;       // device period = nominal * (1 + skew)
	int64_t jitter;         // amplitude of delivery jitter
	int units;              // how many
	int64_t maxFromArrival; // |timestamp - arrival| stays within this
	double smoothing;       // timestamp gaps vary at most this fraction as much as arrival gaps
};

void PrintTo(const CadenceCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingTimestampCadence : public testing::TestWithParam<CadenceCase> {};

TEST_P(DecodingTimestampCadence, KeepsTheCadenceAndFollowsTheHostClock)
{
	const CadenceCase &c = GetParam();
	TimestampSmoother smoother(c.audio ? TimestampSmoother::kAudio : TimestampSmoother::kVideo);
	Jitter jitter(c.jitter);
	const double devicePeriod = double(c.period) * (1.0 + c.clockSkew);
	std::vector<int64_t> arrivalGaps, timestampGaps;
	int64_t lastArrival = 0, lastTimestamp = 0, worst = 0;
	for (int i = 0; i < c.units; i++) {
		const int64_t arrival = kStart + int64_t(double(i) * devicePeriod) + 5 * kMs + jitter.next();
		const int64_t timestamp = int64_t(smoother.next(uint64_t(arrival), c.audio ? uint64_t(c.period) : 0));
		if (i > 0) {
			ASSERT_GE(timestamp, lastTimestamp) << "unit " << i;
			arrivalGaps.push_back(arrival - lastArrival);
			timestampGaps.push_back(timestamp - lastTimestamp);
		}
		// The first two seconds are for learning the period.
		if (i * devicePeriod > 2e9)
			worst = std::max(worst, std::abs(timestamp - arrival));
		lastArrival = arrival;
		lastTimestamp = timestamp;
	}
	EXPECT_LE(worst, c.maxFromArrival) << "the timestamps left the host clock";
	if (c.jitter > 0) {
		EXPECT_LE(stddev(timestampGaps), c.smoothing * stddev(arrivalGaps)) << "the jitter was not smoothed";
	}
	if (!c.audio) {
		EXPECT_NEAR(double(smoother.period()), devicePeriod, double(c.jitter) / 2 + 1e5);
	}
}

constexpr int kTenMinutesOfVideo = 60 * 60 * 10;
constexpr int kTenMinutesOfAudio = 48000 * 60 * 10 / 1024;

INSTANTIATE_TEST_SUITE_P(
	DecodingTimestamps, DecodingTimestampCadence,
	testing::Values(CadenceCase{"VideoSteady", false, kVideoPeriod, 0, 0, 600, 0, 0},
			CadenceCase{"VideoJitter", false, kVideoPeriod, 0, 3 * kMs, 3000, 5 * kMs, 0.5},
			CadenceCase{"VideoDeviceFastForTenMinutes", false, kVideoPeriod, -0.001, 2 * kMs,
				    kTenMinutesOfVideo, 4 * kMs, 0.5},
			CadenceCase{"VideoDeviceSlowForTenMinutes", false, kVideoPeriod, 0.001, 2 * kMs,
				    kTenMinutesOfVideo, 4 * kMs, 0.5},
			CadenceCase{"Video30", false, 2 * kVideoPeriod, 0, 4 * kMs, 1000, 6 * kMs, 0.5},
			CadenceCase{"AudioJitter", true, kBlock, 0, 5 * kMs, 3000, 8 * kMs, 0.2},
			CadenceCase{"AudioDeviceFastForTenMinutes", true, kBlock, -0.0002, 3 * kMs, kTenMinutesOfAudio,
				    8 * kMs, 0.2},
			CadenceCase{"AudioDeviceSlowForTenMinutes", true, kBlock, 0.0002, 3 * kMs, kTenMinutesOfAudio,
				    8 * kMs, 0.2}),
	[](const testing::TestParamInfo<CadenceCase> &info) { return info.param.name; });

TEST(DecodingTimestamps, AudioAndVideoOfOneDeviceStayTogetherForTenMinutes)
{
	// Both come through the same host clock: sound and picture captured at
	// the same instant keep the distance between their timestamps, whatever
	// the device's clock does.
	TimestampSmoother video(TimestampSmoother::kVideo), audio(TimestampSmoother::kAudio);
	Jitter videoJitter(2 * kMs), audioJitter(3 * kMs);
	const double skew = 1.0003; // the device's clock runs slow
	double firstDistance = 0;
	double worst = 0;
	int block = 0;
	for (int frame = 0; frame < kTenMinutesOfVideo; frame++) {
		const double captured = double(frame) * double(kVideoPeriod) * skew;
		const int64_t videoTimestamp =
			int64_t(video.next(uint64_t(kStart + int64_t(captured) + 12 * kMs + videoJitter.next())));
		// The audio blocks that ended up to this frame's capture.
		int64_t audioTimestamp = 0;
		double audioCaptured = 0;
		while ((block + 1) * double(kBlock) * skew <= captured) {
			audioCaptured = double(block) * double(kBlock) * skew;
			const int64_t arrival =
				kStart + int64_t(audioCaptured + double(kBlock) * skew) + 4 * kMs + audioJitter.next();
			audioTimestamp = int64_t(audio.next(uint64_t(arrival), uint64_t(kBlock)));
			block++;
		}
		if (audioTimestamp == 0)
			continue;
		// Timestamp distance against capture distance.
		const double distance = double(videoTimestamp - audioTimestamp) - (captured - audioCaptured);
		if (frame < 60)
			firstDistance = distance;
		else
			worst = std::max(worst, std::abs(distance - firstDistance));
	}
	EXPECT_LT(worst, 10.0 * kMs) << "audio and video drifted apart";
}

TEST(DecodingTimestamps, StallsAndBurstsStayOnTheHostClock)
{
	TimestampSmoother smoother(TimestampSmoother::kVideo);
	int64_t arrival = kStart;
	int64_t last = 0;
	auto next = [&](int64_t at) {
		const int64_t period = smoother.period();
		int64_t timestamp = int64_t(smoother.next(uint64_t(at)));
		EXPECT_GE(timestamp, last);
		EXPECT_LE(timestamp, at + std::max(period, smoother.period()) / 4)
			<< "a timestamp ran ahead of its arrival";
		last = timestamp;
		return timestamp;
	};
	for (int i = 0; i < 60; i++, arrival += kVideoPeriod)
		next(arrival);

	// A 300 ms stall: the unit after it is stamped with its arrival.
	arrival += 300 * kMs;
	EXPECT_EQ(next(arrival), arrival);
	arrival += kVideoPeriod;

	// A burst after a 250 ms hiccup: 15 units within 2 ms, then the cadence again.
	for (int i = 0; i < 30; i++, arrival += kVideoPeriod)
		next(arrival);
	arrival += 250 * kMs;
	for (int i = 0; i < 15; i++)
		next(arrival + i * 100'000);
	arrival += kVideoPeriod;
	for (int i = 0; i < 60; i++, arrival += kVideoPeriod)
		next(arrival);
	EXPECT_NEAR(double(last), double(arrival - kVideoPeriod), double(kMs)) << "not back on the cadence";

	// The frame rate halves: the period follows within a second or two.
	for (int i = 0; i < 60; i++, arrival += 2 * kVideoPeriod)
		next(arrival);
	EXPECT_NEAR(double(smoother.period()), 2.0 * double(kVideoPeriod), double(kMs));
	EXPECT_NEAR(double(last), double(arrival - 2 * kVideoPeriod), 3.0 * kMs);

	// A new stream after a reset starts at its first arrival.
	smoother.reset();
	last = 0;
	EXPECT_EQ(next(arrival + 5 * kMs), arrival + 5 * kMs);
}

} // namespace
