// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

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
// the last sound's format and how many of each went out. It sits in the
// decoders' output seam: outputVideo and outputAudio have the signature of
// their OutputFunction, note the output for the tap of that source and pass
// it on to libobs unchanged, unless the source holds its pictures back
// (holdVideo: a hidden source whose texture is stale).
//
// Threads: the decoders' workers call the output functions; any thread reads.
// The tap must not move; a tap destroyed while a decoder still outputs only
// stops noting (its source's output still reaches libobs).
class OutputTap {
public:
	// Notes the outputs that go to source from now on.
	explicit OutputTap(obs_source_t *source);
	~OutputTap();
	OutputTap(const OutputTap &) = delete;
	OutputTap &operator=(const OutputTap &) = delete;

	// FFMpegVideoDecoder::OutputFunction: notes, then obs_source_output_video2.
	static void outputVideo(obs_source_t *source, const obs_source_frame2 *frame);
	// FFMpegAudioDecoder::OutputFunction: notes, then obs_source_output_audio.
	static void outputAudio(obs_source_t *source, const obs_source_audio *audio);

	// While held, pictures are noted but not passed on to libobs (a null
	// frame, the clear, always is).
	void holdVideo(bool held) { videoHeld.store(held); }
	bool videoIsHeld() const { return videoHeld.load(); }

	uint64_t videoFrames() const { return videoCount.load(); }
	// The newest picture: how many had gone out with it, and its timestamp.
	struct VideoStamp {
		uint64_t frames = 0;
		uint64_t timestampNs = 0;
	};
	std::optional<VideoStamp> lastVideoStamp() const;
	uint64_t audioBlocks() const { return audioCount.load(); }
	std::optional<VideoFormat> lastVideoFormat() const;
	std::optional<AudioFormat> lastAudioFormat() const;

	// What libobs's matrices say about a frame's colour space.
	static video_colorspace colourSpaceOf(const obs_source_frame2 &frame);

	// What the output functions note for the tap of their source. A tap
	// with no source (the status on its own, in tests) is given its
	// outputs here.
	void noteVideo(const obs_source_frame2 &frame);
	void noteAudio(const obs_source_audio &audio);

private:
	obs_source_t *const source;
	std::atomic<uint64_t> videoCount{0};
	std::atomic<bool> videoHeld{false};
	std::atomic<uint64_t> audioCount{0};

	mutable std::mutex mutex; // guards the rest; held only to copy
	std::optional<VideoFormat> video;
	std::optional<VideoStamp> videoStamp;
	std::optional<AudioFormat> audio;
	// The colour description that `video` was told from, to tell it again
	// only when it changes.
	float lastMatrix[16] = {};
	uint8_t lastTrc = 0;
};

} // namespace status
