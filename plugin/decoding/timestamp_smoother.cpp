// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/timestamp_smoother.hpp"

#include <algorithm>
#include <cstdlib>

TimestampSmoother::TimestampSmoother(Tuning tuning) : tuning(tuning) {}

void TimestampSmoother::reset()
{
	started = false;
	lastDuration = 0;
	gapCount = 0;
	periodNs = 0;
	offMedians = 0;
}

int64_t TimestampSmoother::medianGap() const
{
	const size_t n = std::min(gapCount, kGaps);
	if (n == 0)
		return 0;
	std::array<int64_t, kGaps> sorted = gaps;
	// Reorders a copy, since the ring's order decides which gap is overwritten next; of two gaps
	// the larger is taken.
	std::nth_element(sorted.begin(), sorted.begin() + long(n / 2), sorted.begin() + long(n));
	return sorted[n / 2];
}

uint64_t TimestampSmoother::next(uint64_t arrivalNs, uint64_t durationNs)
{
	const int64_t arrival = static_cast<int64_t>(arrivalNs);
	const int64_t duration = static_cast<int64_t>(durationNs);
	if (!started) {
		started = true;
		lastTimestamp = lastArrival = arrival;
		lastDuration = duration;
		return arrivalNs;
	}

	gaps[gapCount % kGaps] = std::max<int64_t>(arrival - lastArrival, 0);
	gapCount++;
	const bool learning = lastDuration == 0;
	if (learning) {
		const int64_t median = medianGap();
		const bool plausible = median >= kMinPeriodNs && median <= kMaxPeriodNs;
		const bool off = std::abs(median - periodNs) * 4 > periodNs;
		offMedians = plausible && off ? offMedians + 1 : 0;
		// During the first nine gaps a plausible median sets the period directly; later it must be
		// off for 18 units running.
		if (plausible && (gapCount <= kGaps || offMedians >= 2 * kGaps)) {
			periodNs = median;
			offMedians = 0;
		}
	}
	// The last unit's duration, not this one's: this unit begins where that one ended.
	const int64_t step = learning ? periodNs : lastDuration;
	lastArrival = arrival;
	lastDuration = duration;

	const int64_t predicted = lastTimestamp + step;
	const int64_t error = arrival - predicted;
	int64_t timestamp;
	// With the video tuning and a 33 ms step, a unit up to 99 ms late is still smoothed; with a 10
	// ms step, up to 50 ms.
	if (step <= 0 || error > std::max(tuning.minResyncNs, 3 * step)) {
		timestamp = arrival;
	} else {
		timestamp = predicted + error / tuning.phaseDivisor;
		// Larger errors come from stalls or bursts and must not bend the period.
		if (learning && std::abs(error) * 2 < step)
			periodNs += error / kFrequencyDivisor;
		if (tuning.leadDivisor > 0)
			timestamp = std::min(timestamp, arrival + step / tuning.leadDivisor);
	}
	// The lead bound can pull a burst's timestamps below the last one; they then repeat it.
	timestamp = std::max(timestamp, lastTimestamp);
	lastTimestamp = timestamp;
	return static_cast<uint64_t>(timestamp);
}
