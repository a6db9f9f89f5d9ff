// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "devicesim/test_pattern.hpp"

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace devicesim {

// Encodes the test picture with libx264 (preset ultrafast, tune zerolatency,
// no B-frames): one Annex B access unit per call, SPS and PPS in band before
// every keyframe, limited range tagged BT.709, yuv420p unless another pixel
// format is named ("yuv422p", "yuv444p", "yuv422p10le"...: the pattern's
// chroma is repeated to fill it). Not thread-safe; one owner.
class VideoEncoder {
public:
	VideoEncoder(int width, int height, int fps, int bitrateKbps, int keyint,
		     PatternStyle style = PatternStyle::Card, const char *pixelFormat = "yuv420p");
	~VideoEncoder();
	VideoEncoder(const VideoEncoder &) = delete;
	VideoEncoder &operator=(const VideoEncoder &) = delete;

	// False when libx264 could not be opened; encode then returns nothing.
	bool ok() const { return context != nullptr; }

	// The picture showing frameNumber, encoded; empty on failure.
	std::vector<uint8_t> encode(uint32_t frameNumber);
	// Whether the last access unit returned was a keyframe.
	bool lastWasKeyframe() const { return lastKeyframe; }

	int width() const { return w; }
	int height() const { return h; }

private:
	int w, h;
	PatternStyle style;
	int64_t pts = 0;
	// The pattern is drawn here first when the frame is not yuv420p.
	std::vector<uint8_t> pattern;
	bool lastKeyframe = false;
	AVCodecContext *context = nullptr; // owned; freed by the destructor
	AVFrame *frame = nullptr;          // owned
	AVPacket *packet = nullptr;        // owned
};

} // namespace devicesim
