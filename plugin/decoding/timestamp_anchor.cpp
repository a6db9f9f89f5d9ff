// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/timestamp_anchor.hpp"

#include <algorithm>

TimestampAnchor::TimestampAnchor(Tuning tuning) : tuning(tuning) {}

void TimestampAnchor::reset()
{
	anchored = false;
}

uint64_t TimestampAnchor::next(uint64_t cadenceNs, uint64_t arrivalNs, uint64_t outputNs, uint64_t periodNs)
{
	const int64_t cadence = static_cast<int64_t>(cadenceNs);
	const int64_t arrival = static_cast<int64_t>(arrivalNs);
	const int64_t output = static_cast<int64_t>(outputNs);
	const int64_t period = static_cast<int64_t>(periodNs);
	int64_t timestamp;
	if (!anchored || cadence - lastCadence > tuning.restartGapNs) {
		// Later than a first picture takes to come out: it waited behind
		// others in a queue, and stays on the cadence.
		timestamp = output - cadence <= tuning.maxShiftNs ? std::max(output, cadence) : cadence;
		behind = 0;
		anchored = true;
	} else {
		// Nothing came for a while, and libobs's clock stood still: the
		// timestamps go on from where it stood.
		if (period > 0 && arrival - lastArrival > period + period / 2)
			behind += arrival - lastArrival - period;
		timestamp = cadence - behind;
	}
	if (handedOn)
		timestamp = std::max(timestamp, lastTimestamp + tuning.stepNs);
	handedOn = true;
	lastCadence = cadence;
	lastArrival = arrival;
	lastTimestamp = timestamp;
	return static_cast<uint64_t>(timestamp);
}
