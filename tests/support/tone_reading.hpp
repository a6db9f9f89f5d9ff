// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <vector>

namespace testsupport {

// A steady tone as it reached the program audio. The mixer fills with
// silence where a chunk came late and may splice chunks on a loaded machine,
// so only packets that hold the tone throughout count (every period-long
// stretch reaches minLevel), and the pitch is the median of each such
// packet's own pitch (interpolated rising zero crossings).
struct ToneReading {
	size_t packets = 0; // packets that held the tone throughout
	size_t samples = 0; // their samples
	double hz = 0;      // median pitch over those packets
	float peak = 0;     // their largest magnitude
	double rms = 0;     // their root mean square
};

// packets: one channel of each program audio packet, in order.
ToneReading readTone(const std::vector<std::vector<float>> &packets, double sampleRate, double expectedHz,
		     float minLevel);

} // namespace testsupport
