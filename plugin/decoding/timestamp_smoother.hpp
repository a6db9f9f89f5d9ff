// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Turns the arrival times of a stream's units (host clock, ns) into
// timestamps that keep the stream's own cadence: each timestamp is the last
// one plus the unit's duration, pulled a little towards the arrival time, so
// the jitter of delivery is smoothed away while the timestamps stay on the
// host clock and follow it over any length of time. A unit that arrives
// much later than the cadence says (a stall, a new stream) starts again from
// its arrival time.
//
//   video: durations unknown; the period is learnt: the median of the first
//          gaps between arrivals, then corrected slowly by the timestamps'
//          error while they are in lock (a second-order loop, so a device
//          clock that runs fast or slow leaves no lasting error), and taken
//          from the median again when that stays a quarter off (the frame
//          rate changed). A timestamp is never later than its arrival by
//          more than a quarter period: a burst after a stall is not spread
//          out into the future.
//   audio: each block's duration is given (samples / rate)
class TimestampSmoother {
public:
	struct Tuning {
		int64_t phaseDivisor; // the timestamp moves 1/phaseDivisor of its error towards the arrival
		int64_t leadDivisor; // never later than the arrival by more than 1/leadDivisor of a period; 0: no bound
		int64_t minResyncNs; // a unit later than predicted by more than this (and 3 durations) resyncs
	};
	static constexpr Tuning kVideo{8, 4, 50'000'000};
	static constexpr Tuning kAudio{32, 0, 100'000'000};

	explicit TimestampSmoother(Tuning tuning);

	// The timestamp of the next unit, which arrived at arrivalNs and lasts
	// durationNs (0: unknown, the learnt period is used). Never less than
	// the previous timestamp.
	uint64_t next(uint64_t arrivalNs, uint64_t durationNs = 0);
	// Forgets the stream: the next unit starts again from its arrival.
	void reset();

	// The period learnt from the arrivals (ns), 0 before two units arrived.
	int64_t period() const { return periodNs; }

private:
	static constexpr size_t kGaps = 9;
	static constexpr int64_t kFrequencyDivisor = 256;    // the period moves 1/256 of the error
	static constexpr int64_t kMinPeriodNs = 2'000'000;   // 500 units a second; a shorter median is a burst
	static constexpr int64_t kMaxPeriodNs = 500'000'000; // 2 a second; a longer median is a stall

	int64_t medianGap() const;

	Tuning tuning;
	bool started = false;
	int64_t lastTimestamp = 0;
	int64_t lastArrival = 0;
	int64_t lastDuration = 0;          // of the last unit, 0 when unknown
	std::array<int64_t, kGaps> gaps{}; // the last gaps between arrivals, a ring
	size_t gapCount = 0;               // gaps recorded so far (the ring holds min(gapCount, kGaps))
	int64_t periodNs = 0;              // learnt when durations are unknown
	size_t offMedians = 0;             // units in a row whose median gap was a quarter off periodNs
};
