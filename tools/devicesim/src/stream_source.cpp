// SPDX-License-Identifier: GPL-2.0-or-later
#include "stream_source.hpp"

#include "devicesim/elementary_stream.hpp"

namespace devicesim {

// Turns a stream configuration into one time-ordered run of video and audio packets. The
// constructor prepares each track as an encoder or as frames split from a file, and marks it done
// at once if it is absent, empty or failed to start. next() derives both due times from the item
// counters and lets nextVideo() or nextAudio() build the earlier packet. Done flags are never
// cleared, so an ended track stays out while the other plays on.
StreamSource::StreamSource(const StreamConfig &config, uint32_t firstFrameNumber)
	: config(config), frameNumber(firstFrameNumber)
{
	switch (config.video) {
	case StreamConfig::Video::TestPattern:
		video = std::make_unique<VideoEncoder>(config.width, config.height, config.fps, config.bitrateKbps,
						       config.keyframeInterval, config.pattern);
		videoDone = !video->ok();
		break;
	case StreamConfig::Video::File:
		videoUnits = splitAnnexBAccessUnits(readFile(config.videoFile));
		videoDone = videoUnits.empty();
		break;
	case StreamConfig::Video::None:
		videoDone = true;
		break;
	}
	switch (config.audio) {
	case StreamConfig::Audio::Tone:
		tone = std::make_unique<ToneEncoder>(config.toneHz, config.sampleRate, config.channels,
						     config.toneMarks);
		samplesPerAudioFrame = tone->samplesPerFrame();
		audioDone = !tone->ok();
		break;
	case StreamConfig::Audio::File:
		audioFrames = splitAdtsFrames(readFile(config.audioFile));
		audioDone = audioFrames.empty();
		break;
	case StreamConfig::Audio::None:
		audioDone = true;
		break;
	}
}

std::optional<StreamSource::Item> StreamSource::next()
{
	using std::chrono::duration_cast;
	auto videoDue = std::chrono::duration<double>(static_cast<double>(videoIndex) / config.fps);
	auto audioDue = std::chrono::duration<double>(static_cast<double>(audioIndex) * samplesPerAudioFrame /
						      config.sampleRate);
	while (!videoDone || !audioDone) {
		// A tie goes to video. At 60 fps and 48000 Hz with 1024 samples per frame, video is due at
		// 0, 16.7 and 33.3 ms and audio at 0 and 21.3 ms, giving V A V A V.
		bool takeVideo = !videoDone && (audioDone || videoDue <= audioDue);
		std::optional<Item> item = takeVideo ? nextVideo() : nextAudio();
		if (item) {
			// An empty item means that track just ended without advancing its index, so the due
			// times still hold when the loop tries the other one.
			item->due =
				duration_cast<Clock::duration>((takeVideo ? videoDue : audioDue) * config.paceScale);
			return item;
		}
	}
	return std::nullopt;
}

std::optional<StreamSource::Item> StreamSource::nextVideo()
{
	Item item;
	item.video = true;
	if (video) {
		// The mark takes the top four of 16 bits, leaving twelve for the number: mark 3 with frame
		// 5000 (0x1388) draws 0x3388. The packet keeps the full number.
		const uint32_t drawn =
			config.pictureMark ? (config.pictureMark & 0xf) << 12 | (frameNumber & 0xfff) : frameNumber;
		std::vector<uint8_t> unit = video->encode(drawn);
		if (unit.empty()) {
			videoDone = true;
			return std::nullopt;
		}
		item.frameNumber = frameNumber;
		item.packet = makePacket(kVideoPacketType, frameNumber, unit);
		frameNumber++;
	} else {
		size_t i = static_cast<size_t>(videoIndex % videoUnits.size());
		if (!config.loop && videoIndex >= videoUnits.size()) {
			videoDone = true;
			return std::nullopt;
		}
		// Numbers keep counting when the file loops: with 300 units, index 300 sends unit 0 as
		// number 300.
		item.frameNumber = static_cast<uint32_t>(videoIndex);
		item.packet = makePacket(kVideoPacketType, item.frameNumber, videoUnits[i]);
	}
	videoIndex++;
	return item;
}

std::optional<StreamSource::Item> StreamSource::nextAudio()
{
	Item item;
	if (tone) {
		std::vector<uint8_t> frame = tone->next();
		if (frame.empty()) {
			audioDone = true;
			return std::nullopt;
		}
		item.packet = makePacket(kAudioPacketType, static_cast<uint32_t>(audioIndex), frame);
	} else {
		if (!config.loop && audioIndex >= audioFrames.size()) {
			audioDone = true;
			return std::nullopt;
		}
		size_t i = static_cast<size_t>(audioIndex % audioFrames.size());
		item.packet = makePacket(kAudioPacketType, static_cast<uint32_t>(audioIndex), audioFrames[i]);
	}
	audioIndex++;
	return item;
}

} // namespace devicesim
