// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

// libobs places a source's sound by counting its samples from the first
// block: a block's timestamp is ignored while it lies within 70 ms of where
// the count puts the block (TS_SMOOTHING_THRESHOLD), and only beyond that
// does libobs jump to it. Our timestamps follow the host clock; a device
// whose clock runs fast or slow sends more or fewer samples per host second,
// so the count drifts from them and the sound saws against the picture.
//
// This keeps the count with the timestamps: it mirrors libobs's placement
// (the first block's timestamp plus the samples handed since, taken afresh
// wherever libobs would jump), measures how far each block's timestamp lies
// from it, and answers how much longer or shorter the next blocks must be
// made (a ratio for the resampler) so that the error stays where it was
// once the stream had settled. A proportional-integral loop: the integral
// learns the device's clock rate, the proportional part pulls the phase;
// both are bounded to a correction no listener hears. A device further off
// than that keeps libobs's jumps, fewer of them.
//
// The first seconds after the count starts are not corrected: the
// timestamps are still finding the stream's phase then (the first packet
// often comes late, the smoothed timestamps move to the cadence of the
// next ones over a second or two), and correcting that would only bend the
// pitch. The error when they have settled is what the loop holds: a
// constant offset, which does not drift.
//
// Times on the host clock (ns). Used by one thread.
class ClockDriftController {
public:
	static constexpr double kMaxCorrection = 0.005;              // 0.5 %: 8.6 cents, inaudible
	static constexpr int64_t kPlacementThresholdNs = 70'000'000; // libobs's TS_SMOOTHING_THRESHOLD
	static constexpr double kProportionalPerSecond = 0.4;        // correction per second of error
	static constexpr double kIntegralPerSecondSquared = 0.04;    // loop of 5 s, critically damped
	static constexpr int64_t kMaxStepNs = 100'000'000;           // longer gaps count as this
	static constexpr int64_t kSettleNs = 3'000'000'000;          // after the count starts, not corrected
	static constexpr int64_t kSettleAfterJumpNs = 200'000'000;   // a jump this large starts the stream again

	// The correction for the block stamped timestampNs, which is handed on
	// next: output samples per input sample, minus one (positive: lengthen).
	double next(uint64_t timestampNs);
	// That block went to libobs with this many samples at this rate.
	void handed(uint32_t frames, uint32_t sampleRate);
	// Forgets the stream and the learnt clock rate: a new decoder or format.
	void reset();

	// The last block's timestamp minus where libobs's count put it (ns).
	int64_t error() const { return lastError; }
	// The error the loop holds: the one at the end of the settling time
	// (0 until then).
	int64_t target() const { return targetError; }
	// The device clock's rate as learnt: the correction the loop holds at
	// zero error.
	double learntCorrection() const { return integral; }
	// Times libobs's count was taken afresh (the first block included).
	uint64_t anchors() const { return anchorCount; }

private:
	int64_t countedNs() const;

	bool started = false;
	int64_t anchorNs = 0;       // the timestamp the count starts from
	uint64_t countedFrames = 0; // samples handed since the anchor
	uint32_t rate = 0;          // of the samples counted
	int64_t lastTimestamp = 0;
	int64_t lastError = 0;
	bool settled = false;
	int64_t targetError = 0;
	double integral = 0;
	uint64_t anchorCount = 0;
};
