// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/timestamp_anchor.hpp"

#include <algorithm>

#include <obs.h>

TimestampAnchor::TimestampAnchor(Tuning tuning) : tuning(tuning) {}

void TimestampAnchor::reset()
{
	anchored = false;
}

uint64_t TimestampAnchor::next(uint64_t cadenceNs, uint64_t arrivalNs, uint64_t outputNs, uint64_t periodNs,
			       Render render)
{
	const int64_t renderNs = static_cast<int64_t>(render.nextNs);
	const int64_t renderIntervalNs = static_cast<int64_t>(render.intervalNs);
	const int64_t cadence = static_cast<int64_t>(cadenceNs);
	const int64_t arrival = static_cast<int64_t>(arrivalNs);
	const int64_t output = static_cast<int64_t>(outputNs);
	const int64_t period = static_cast<int64_t>(periodNs);
	int64_t timestamp;
	if (!anchored || cadence - lastCadence > tuning.restartGapNs) {
		// Later than a first picture takes to come out: it waited behind
		// others in a queue, and stays on the cadence.
		timestamp = cadence;
		if (output - cadence <= tuning.maxShiftNs) {
			timestamp = std::max(output, cadence);
			// Known when libobs next renders: the clock starts there, less
			// this picture's own delay (as much as the pictures after it
			// will be late, within half a render interval).
			if (renderNs > output && renderIntervalNs > 0)
				timestamp = renderNs -
					    std::clamp<int64_t>(output - cadence, tuning.minMarginNs,
								std::max(renderIntervalNs / 2, tuning.minMarginNs));
		}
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

TimestampAnchor::Render TimestampAnchor::nextRender(uint64_t nowNs)
{
	if (!obs_initialized())
		return {0, 0};
	const uint64_t last = obs_get_video_frame_time(), interval = obs_get_frame_interval_ns();
	if (last == 0 || interval == 0 || last > nowNs)
		return {0, 0};
	return {last + interval * ((nowNs - last) / interval + 1), interval};
}
