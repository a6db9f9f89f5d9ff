// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/clock_drift_controller.hpp"

#include <algorithm>
#include <cstdlib>

int64_t ClockDriftController::countedNs() const
{
	if (rate == 0)
		return 0;
	// In two parts: a day of samples times 10^9 would not fit.
	return int64_t(countedFrames / rate) * 1'000'000'000 + int64_t(countedFrames % rate * 1'000'000'000 / rate);
}

double ClockDriftController::next(uint64_t timestampNs)
{
	const int64_t timestamp = static_cast<int64_t>(timestampNs);
	int64_t step = 0;
	if (started) {
		step = std::clamp<int64_t>(timestamp - lastTimestamp, 0, kMaxStepNs);
		lastError = timestamp - (anchorNs + countedNs());
	}
	lastTimestamp = timestamp;
	if (!started || std::abs(lastError) >= kPlacementThresholdNs) {
		// libobs takes this timestamp as it is and counts on from it. A
		// stream that starts (or starts again after a stall) settles first;
		// a jump of the saw beyond the cap is corrected on at once.
		settled = started && std::abs(lastError) < kSettleAfterJumpNs;
		started = true;
		anchorNs = timestamp;
		countedFrames = 0;
		lastError = 0;
		targetError = 0;
		anchorCount++;
		return std::clamp(integral, -kMaxCorrection, kMaxCorrection);
	}
	if (!settled) {
		if (timestamp - anchorNs < kSettleNs)
			return std::clamp(integral, -kMaxCorrection, kMaxCorrection);
		settled = true;
		targetError = lastError;
	}

	const double error = double(lastError - targetError) / 1e9;
	integral = std::clamp(integral + kIntegralPerSecondSquared * error * (double(step) / 1e9), -kMaxCorrection,
			      kMaxCorrection);
	return std::clamp(integral + kProportionalPerSecond * error, -kMaxCorrection, kMaxCorrection);
}

void ClockDriftController::handed(uint32_t frames, uint32_t sampleRate)
{
	if (sampleRate != rate) {
		// Counted so far at the old rate: fold it into the anchor.
		anchorNs += countedNs();
		countedFrames = 0;
		rate = sampleRate;
	}
	countedFrames += frames;
}

void ClockDriftController::reset()
{
	*this = ClockDriftController{};
}
