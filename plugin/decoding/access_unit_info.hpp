// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// What the start of one H.264 Annex B access unit says about itself: the NAL
// units before its first slice and the kind of that slice. Read without
// FFmpeg, before the payload is decoded.
struct AccessUnitInfo {
	struct Size {
		uint64_t width;
		uint64_t height;
		uint32_t chromaFormat = 1; // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
		uint32_t bitDepth = 8;     // the larger of luma's and chroma's

		// Bytes of one such picture uncompressed: no coded picture of it
		// (PCM macroblocks included) comes near twice this.
		uint64_t rawBytes() const;
	};

	bool sequenceParameterSet = false; // an SPS precedes the first slice
	bool pictureParameterSet = false;  // a PPS precedes the first slice
	bool slice = false;                // it holds a slice (a picture)
	bool idr = false;                  // the first slice is an IDR slice
	// The picture size the first SPS announces (cropping applied), when it
	// could be read.
	std::optional<Size> announcedSize;

	// Reads the NAL units up to the first slice; never reads past n bytes.
	static AccessUnitInfo inspect(const uint8_t *bytes, size_t n);
};
