// SPDX-License-Identifier: GPL-2.0-or-later
#include "avsync/mark_detector.hpp"

#include <cmath>

namespace avsync {

MarkDetector::MarkDetector(uint32_t sampleRate, float threshold, uint64_t quietNs)
	: rate(sampleRate), threshold(threshold), quietNs(quietNs)
{
}

std::vector<uint64_t> MarkDetector::feed(const float *samples, uint32_t frames, uint64_t timestampNs)
{
	std::vector<uint64_t> onsets;
	for (uint32_t i = 0; i < frames; i++) {
		const uint64_t t = timestampNs + static_cast<uint64_t>(i) * 1'000'000'000ull / rate;
		const bool loud = std::fabs(samples[i]) > threshold;
		if (loud) {
			if (!sounding && primed)
				onsets.push_back(t);
			sounding = true;
			primed = false;
			haveQuiet = false;
			lastLoudNs = t;
			continue;
		}
		if (!haveQuiet) {
			haveQuiet = true;
			quietSinceNs = t;
		}
		// A tone crosses zero twice a period: it has ended only after a
		// few milliseconds below the threshold.
		if (sounding && t - lastLoudNs > 5'000'000)
			sounding = false;
		if (!sounding && t - quietSinceNs >= quietNs)
			primed = true;
	}
	return onsets;
}

} // namespace avsync
