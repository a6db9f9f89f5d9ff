// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include <obs.h>

namespace status {

// What a picture handed to the host looks like.
struct VideoFormat {
	uint32_t width = 0;
	uint32_t height = 0;
	video_format format = VIDEO_FORMAT_NONE;
	video_range_type range = VIDEO_RANGE_DEFAULT;
	// Told from the frame's colour matrix and transfer: Rec. 601, Rec. 709
	// or one of Rec. 2100; VIDEO_CS_DEFAULT when the matrix is none of
	// libobs's or the format is not YUV.
	video_colorspace colourSpace = VIDEO_CS_DEFAULT;

	bool operator==(const VideoFormat &) const = default;
};

// What a block of sound handed to the host looks like.
struct AudioFormat {
	uint32_t sampleRate = 0;
	uint32_t channels = 0;
	audio_format format = AUDIO_FORMAT_UNKNOWN;

	bool operator==(const AudioFormat &) const = default;
};

// Watches what a source's decoders hand to the host: the last picture's and
// the last sound's format and how many of each went out. The source's output
// seam notes each output here as it passes it on to libobs.
//
// Threads: the decoders' workers note; any thread reads.
class OutputTap {
public:
	OutputTap() = default;
	OutputTap(const OutputTap &) = delete;
	OutputTap &operator=(const OutputTap &) = delete;

	// A picture or a block of sound on its way to libobs.
	void noteVideo(const obs_source_frame2 &frame);
	void noteAudio(const obs_source_audio &audio);

	uint64_t videoFrames() const { return videoCount.load(); }
	// The pictures' rate by their timestamps, which keep the cadence at
	// which the stream arrived: one over the median gap between the
	// timestamps of the recent pictures (the last kRateGaps), so that gaps
	// pressed together or stretched by a late delivery count for little.
	// None until the gaps known fill the ring or span two seconds: a
	// stream's first pictures come as the decoder opens and catches up. A
	// gap of more than a second (a stall, the next stream) starts again.
	std::optional<double> videoRate() const;
	static constexpr size_t kRateGaps = 63;
	uint64_t audioBlocks() const { return audioCount.load(); }
	std::optional<VideoFormat> lastVideoFormat() const;
	std::optional<AudioFormat> lastAudioFormat() const;

	// What libobs's matrices say about a frame's colour space.
	static video_colorspace colourSpaceOf(const obs_source_frame2 &frame);

private:
	std::atomic<uint64_t> videoCount{0};
	std::atomic<uint64_t> audioCount{0};

	mutable std::mutex mutex; // guards the rest; held only to copy
	std::optional<VideoFormat> video;
	std::optional<uint64_t> lastTimestamp;
	std::array<uint64_t, kRateGaps> gaps{}; // a ring, the newest at (gapCount - 1) % kRateGaps
	size_t gapCount = 0;
	std::optional<AudioFormat> audio;
	// The colour description that `video` was told from, to tell it again
	// only when it changes.
	float lastMatrix[16] = {};
	uint8_t lastTrc = 0;
};

} // namespace status
