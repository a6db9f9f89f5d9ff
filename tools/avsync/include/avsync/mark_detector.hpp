// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Finds the onsets of the simulator's sync marks (a tone burst at every whole
// second, silence in between) in a stream of audio blocks: the time of the
// first sample that rises above the threshold after at least quietNs of
// samples below it. Block times are the blocks' own timestamps; a sample's
// time is its block's plus its index at the sample rate. Not thread-safe.

#include <cstdint>
#include <vector>

namespace avsync {

class MarkDetector {
public:
	explicit MarkDetector(uint32_t sampleRate, float threshold = 0.2f, uint64_t quietNs = 300'000'000);

	// One block of one channel; returns the onsets found in it (ns).
	std::vector<uint64_t> feed(const float *samples, uint32_t frames, uint64_t timestampNs);

private:
	uint32_t rate;
	float threshold;
	uint64_t quietNs;
	bool sounding = false;
	bool primed = false;       // quiet long enough for the next rise to count
	uint64_t lastLoudNs = 0;   // time of the newest sample above the threshold
	uint64_t quietSinceNs = 0; // first sample of the current quiet stretch
	bool haveQuiet = false;
};

} // namespace avsync
