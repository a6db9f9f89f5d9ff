// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the tests need to drive either decoder the same way: its packet type,
// its log lines, a real stream to feed it and its recorded outputs.

#include "decoding/ffmpeg_audio_decoder.hpp"
#include "decoding/ffmpeg_video_decoder.hpp"

#include "media_fixtures.hpp"
#include "output_recorder.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace decodingtest {

// The typed tests reach either decoder only through these static names, so a member added or
// renamed here needs its counterpart in AudioTraits.
struct VideoTraits {
	using Decoder = FFMpegVideoDecoder;
	// Each struct's kOtherType is the other's kType; the video overload test also spells 101 out
	// in its expected drop lines.
	static constexpr int kType = 101;
	static constexpr int kOtherType = 102;
	static constexpr const char *kOpenFailure = "[obs-lumavey-plugin] Could not initialize video decoder";
	static constexpr const char *kDecodeError = "[obs-lumavey-plugin] Error decoding video";

	// 320x240, no B-frames: one picture per packet, parameter sets before the keyframe.
	static std::string args() { return x264Args(320, 240, 40, "-pix_fmt yuv420p -g 300"); }
	// Built from the same arguments as payloads(), so reference picture i belongs to packet i.
	static std::string file() { return h264File(args()); }
	static const Payloads &payloads()
	{
		// Encoded on the first call and then shared by all tests. The 40 pictures end long before
		// the 300-picture keyframe interval, so later packets depend on earlier ones.
		static const Payloads units = h264AccessUnits(args());
		return units;
	}
	static void attach(Decoder &decoder)
	{
		decoder.source = OutputRecorder::fakeSource();
		decoder.outputFunction = OutputRecorder::recordVideo;
	}
	static size_t outputs() { return OutputRecorder::instance().videoCount(); }
	// n is the total recorded, not the number still to come: with two outputs already there,
	// waiting for one more means passing 3.
	static bool waitForOutputs(size_t n, std::chrono::milliseconds timeout)
	{
		return OutputRecorder::instance().waitForVideo(n, timeout);
	}
	static std::vector<uint64_t> timestamps()
	{
		std::vector<uint64_t> result;
		for (const VideoOutput &output : OutputRecorder::instance().video())
			result.push_back(output.frame.timestamp);
		return result;
	}
};

struct AudioTraits {
	using Decoder = FFMpegAudioDecoder;
	static constexpr int kType = 102;
	static constexpr int kOtherType = 101;
	static constexpr const char *kOpenFailure = "[obs-lumavey-plugin] Could not initialize audio decoder";
	static constexpr const char *kDecodeError = "[obs-lumavey-plugin] Error decoding audio";

	// Stereo 48 kHz AAC, one block of 1024 samples per packet.
	static const Payloads &payloads()
	{
		// One second gives about 47 packets (48000 / 1024). The start-up backlog test indexes up
		// to 32 without wrapping, so a much shorter tone would run past the end.
		static const Payloads frames =
			adtsFrames("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 -ac 2 -c:a aac");
		return frames;
	}
	static void attach(Decoder &decoder)
	{
		decoder.source = OutputRecorder::fakeSource();
		decoder.outputFunction = OutputRecorder::recordAudio;
	}
	static size_t outputs() { return OutputRecorder::instance().audioCount(); }
	static bool waitForOutputs(size_t n, std::chrono::milliseconds timeout)
	{
		return OutputRecorder::instance().waitForAudio(n, timeout);
	}
	static std::vector<uint64_t> timestamps()
	{
		std::vector<uint64_t> result;
		// Kept in recorded order, unsorted, because a test checks that the stamps already ascend.
		for (const AudioOutput &output : OutputRecorder::instance().audio())
			result.push_back(output.audio.timestamp);
		return result;
	}
};

inline QueuedPacket packetOf(const std::vector<uint8_t> &payload, int type, int tag = 0)
{
	return QueuedPacket{payload, type, tag};
}

} // namespace decodingtest
