// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "devicesim/simulator.hpp"
#include "devicesim/tone_encoder.hpp"
#include "devicesim/video_encoder.hpp"

#include <memory>
#include <optional>

namespace devicesim {

// The companion app's material for one stream connection: the packets in
// send order, each with the time (from the start of the stream) at which it
// is due. Video and audio are interleaved by their presentation times.
class StreamSource {
public:
	struct Item {
		std::vector<uint8_t> packet; // header + payload
		Clock::duration due{};
		bool video = false;
		// Video: the frame number (drawn into the picture, with the mark when
		// pictureMark is set), or the file's access unit index.
		uint32_t frameNumber = 0;
	};

	// firstFrameNumber: the number the first test picture carries.
	StreamSource(const StreamConfig &config, uint32_t firstFrameNumber);

	// The next packet; empty when the material has ended (files, no loop) or
	// the encoders failed.
	std::optional<Item> next();

private:
	std::optional<Item> nextVideo();
	std::optional<Item> nextAudio();

	StreamConfig config;
	std::unique_ptr<VideoEncoder> video;
	std::unique_ptr<ToneEncoder> tone;
	std::vector<std::vector<uint8_t>> videoUnits; // file material
	std::vector<std::vector<uint8_t>> audioFrames;
	uint32_t frameNumber;
	uint64_t videoIndex = 0; // items produced so far
	uint64_t audioIndex = 0;
	int samplesPerAudioFrame = 1024;
	bool videoDone = false;
	bool audioDone = false;
};

} // namespace devicesim
