// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

struct SwrContextDeleter {
	void operator()(SwrContext *context) const { swr_free(&context); }
};

// Makes blocks of sound slightly longer or shorter without a click: each
// block goes through libswresample at its own rate, format and layout, with
// the compensation asked for (swr_set_compensation), so the stream is
// stretched smoothly by that ratio. The resampler runs for every block from
// the first one on (switching it in later would cut the sound); it holds
// back a constant few samples (its filter's delay, under half a
// millisecond), which it starts with as silence, so that a block gives as
// many samples as it took while no compensation is asked for.
//
// Used by one thread.
class CompensatingResampler {
public:
	static constexpr int kMaxPlanes = 8;

	// Resamples the frame, lengthened by correction (output samples per
	// input sample, minus one). False when libswresample refuses the format
	// or fails: nothing was written and the resampler is set up afresh for
	// the next frame.
	bool process(const AVFrame &frame, double correction);
	// The last frame's samples, in its own format; valid until the next
	// process or reset.
	const uint8_t *plane(int i) const { return i < planeCount ? planes[size_t(i)].data() : nullptr; }
	uint32_t frames() const { return outputFrames; }
	// Whether the resampler is set up for the frame's rate, format and
	// layout (false for the first frame and after a change or a failure).
	bool takes(const AVFrame &frame) const;
	// Forgets the stream; the next frame sets the resampler up afresh.
	void reset();

private:
	bool setUp(const AVFrame &frame);
	bool growPlanes(int frames);

	std::unique_ptr<SwrContext, SwrContextDeleter> context; // set up for the format below; null: none yet
	int format = -1;
	int sampleRate = 0;
	AVChannelLayout layout{};
	int planeCount = 0;
	int bytesPerFrame = 0; // in each plane
	std::array<std::vector<uint8_t>, kMaxPlanes> planes;
	uint32_t outputFrames = 0;
};
