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
//   video: durations unknown; the period is the median of the last gaps
//          between arrivals, and a timestamp is never more than 2 ms later
//          than its arrival (a burst is not spread out into the future)
//   audio: each block's duration is given (samples / rate)
class TimestampSmoother {
public:
	struct Tuning {
		int64_t phaseDivisor; // the timestamp moves 1/phaseDivisor of its error towards the arrival
		int64_t maxLeadNs;    // never later than the arrival by more than this; negative: no bound
		int64_t minResyncNs;  // a unit later than predicted by more than this (and 3 durations) resyncs
	};
	static constexpr Tuning kVideo{8, 2'000'000, 50'000'000};
	static constexpr Tuning kAudio{32, -1, 100'000'000};

	explicit TimestampSmoother(Tuning tuning);

	// The timestamp of the next unit, which arrived at arrivalNs and lasts
	// durationNs (0: unknown, the learnt period is used). Never less than
	// the previous timestamp.
	uint64_t next(uint64_t arrivalNs, uint64_t durationNs = 0);
	// Forgets the stream: the next unit starts again from its arrival.
	void reset();

	// The period learnt from the arrivals (ns), 0 before two units arrived.
	int64_t period() const;

private:
	static constexpr size_t kGaps = 9;

	Tuning tuning;
	bool started = false;
	int64_t lastTimestamp = 0;
	int64_t lastArrival = 0;
	int64_t lastDuration = 0;          // of the last unit, 0 when unknown
	std::array<int64_t, kGaps> gaps{}; // the last gaps between arrivals, a ring
	size_t gapCount = 0;               // gaps recorded so far (the ring holds min(gapCount, kGaps))
};
