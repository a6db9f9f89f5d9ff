// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "devicesim/test_pattern.hpp"

#include <cstdint>
#include <optional>
#include <vector>

struct AVCodecContext;

namespace devicesimtest {

// One decoded picture, planar 4:2:0, tightly packed.
struct Picture {
	int width = 0, height = 0;
	std::vector<uint8_t> y, u, v;
	bool fullRange = false;
	int colourSpace = 0; // AVColorSpace

	std::optional<uint32_t> frameNumber() const;
	// The pixel at (x, y) as full-range RGB, through BT.709 limited range.
	devicesim::Rgb rgbAt(int x, int yPos) const;
};

// The real libavcodec H.264 decoder, fed with one Annex B access unit at a
// time, as the plug-in feeds it (no extradata). One owner.
class PictureDecoder {
public:
	PictureDecoder();
	~PictureDecoder();
	PictureDecoder(const PictureDecoder &) = delete;
	PictureDecoder &operator=(const PictureDecoder &) = delete;

	// The pictures this access unit completes (zero or one with no B-frames).
	std::vector<Picture> decode(const std::vector<uint8_t> &accessUnit);
	int errors() const { return failures; }

private:
	AVCodecContext *context = nullptr; // owned
	int failures = 0;
};

} // namespace devicesimtest
