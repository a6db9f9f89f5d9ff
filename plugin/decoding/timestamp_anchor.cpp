// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/timestamp_anchor.hpp"

#include <algorithm>

TimestampAnchor::TimestampAnchor(Tuning tuning) : tuning(tuning) {}

void TimestampAnchor::reset()
{
	anchored = false;
}

uint64_t TimestampAnchor::next(uint64_t cadenceNs, uint64_t outputNs)
{
	const int64_t cadence = static_cast<int64_t>(cadenceNs);
	const int64_t output = static_cast<int64_t>(outputNs);
	int64_t timestamp = cadence;
	if (!anchored || cadence - lastCadence > tuning.restartGapNs) {
		// Later than a first picture takes to come out: it waited behind
		// others in a queue, and stays on the cadence.
		if (output - cadence <= tuning.maxShiftNs)
			timestamp = std::max(output, cadence);
		anchored = true;
	}
	if (handedOn)
		timestamp = std::max(timestamp, lastTimestamp + tuning.stepNs);
	handedOn = true;
	lastCadence = cadence;
	lastTimestamp = timestamp;
	return static_cast<uint64_t>(timestamp);
}
