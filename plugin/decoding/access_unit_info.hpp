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
