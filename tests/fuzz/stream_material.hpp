// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The companion app's stream as the fuzz targets see it: packets on the wire
// (16-byte big-endian header: version, type, tag, payload size; then the
// payload), made from the simulator's encoders.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzing {

struct WirePacket {
	uint32_t version = 1;
	uint32_t type = 0;
	uint32_t tag = 0;
	std::vector<uint8_t> payload;
};

// What the simulator is asked to encode: small pictures, so that a fuzz
// input holds a few seconds of stream.
struct StreamShape {
	int width = 128;
	int height = 96;
	int fps = 30;
	int bitrateKbps = 300;
	int keyframeInterval = 10;
	double toneHz = 1000.0;
	int sampleRate = 48000;
	int channels = 2;
};

// videoFrames access units of the simulator's test picture from a fresh
// encoder (a keyframe with its parameter sets first) and the AAC frames of
// its tone that cover the same time, interleaved by presentation time as the
// simulator sends them. Empty when an encoder cannot be opened.
std::vector<WirePacket> simulatorPackets(const StreamShape &shape, int videoFrames, uint32_t firstFrameNumber = 0);

std::vector<uint8_t> toWire(const std::vector<WirePacket> &packets);

// Cuts wire bytes into whole packets. What follows the last whole packet (a
// truncated one, or anything from a header whose payload size the framing
// refuses on) is left in rest.
std::vector<WirePacket> fromWire(const uint8_t *bytes, size_t size, std::vector<uint8_t> &rest);

} // namespace fuzzing
