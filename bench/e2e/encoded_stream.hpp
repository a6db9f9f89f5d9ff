// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A loop of the simulator's detailed test picture, encoded once as the
// companion app encodes it (libx264, zero latency, no B-frames), kept as an
// H.264 Annex B file so that every configuration is fed the very same access
// units. Access unit i shows picture number i.
struct EncodedStream {
	int width = 0, height = 0, fps = 0, kbps = 0, keyint = 0;
	std::vector<std::vector<uint8_t>> units;
	std::string path; // the Annex B file

	size_t frames() const { return units.size(); }
	double realKbps() const; // what the units really amount to, played at fps

	// Reads the file for these parameters from cacheDir, or encodes and writes
	// it there first. Empty when the encoder or the folder fails.
	static std::optional<EncodedStream> loadOrEncode(int width, int height, int fps, int kbps, int keyint,
							 int frames, const std::string &cacheDir);
};

} // namespace e2e
