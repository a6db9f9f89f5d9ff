// SPDX-License-Identifier: GPL-2.0-or-later
// Both decoders through round after round of what a broken or hostile
// sender can produce, with good stream in between, on the test thread
// against the real FFmpeg: after the first rounds the heap stays where it
// is, the pictures and the sound come back each time, and the log stays a
// few lines.

#include "decoder_traits.hpp"
#include "heap_usage.hpp"
#include "stream_rewrite.hpp"

#include "support/log_capture.hpp"

#include <devicesim/elementary_stream.hpp>

#include <gtest/gtest.h>

using namespace decodingtest;

namespace {

TEST(DecodingFaultStorm, LeavesTheHeapFlatAndTheStreamsPlaying)
{
	OutputRecorder::instance().reset();
	testsupport::LogCapture log;
	FFMpegVideoDecoder video;
	FFMpegAudioDecoder audio;
	VideoTraits::attach(video);
	AudioTraits::attach(audio);

	// Keyframes every 10 pictures.
	const Payloads good = h264AccessUnits(x264Args(320, 240, 40, "-pix_fmt yuv420p -g 10"));
	const Payloads huge = withAnnouncedSize(Payloads(good.begin(), good.begin() + 5), 8192, 8192);
	const Payloads unsupported = h264AccessUnits(x264Args(320, 240, 5, "-pix_fmt yuv444p10le"));
	const Payloads &sound = AudioTraits::payloads();
	ASSERT_EQ(good.size(), 40u);
	ASSERT_EQ(huge.size(), 5u);
	ASSERT_EQ(unsupported.size(), 5u);

	auto feedVideo = [&](const std::vector<uint8_t> &payload) {
		video.decodePacket(QueuedPacket{payload, 101, 0, 0});
	};
	auto feedAudio = [&](const std::vector<uint8_t> &payload) {
		audio.decodePacket(QueuedPacket{payload, 102, 0, 0});
	};
	auto goodStream = [&](size_t pictures) {
		const size_t before = VideoTraits::outputs(), heard = AudioTraits::outputs();
		for (size_t i = 0; i < pictures; i++) {
			feedVideo(good[i % good.size()]);
			feedAudio(sound[i % sound.size()]);
		}
		EXPECT_GE(VideoTraits::outputs(), before + pictures - 10) << "the pictures did not come back";
		EXPECT_GE(AudioTraits::outputs(), heard + pictures - 4) << "the sound did not come back";
	};

	auto round = [&](int n) {
		SCOPED_TRACE(testing::Message() << "round " << n);
		goodStream(40);
		// Garbage of many sizes, to both decoders.
		for (size_t size : {1u, 17u, 400u, 4096u, 65536u, 1u << 20}) {
			std::vector<uint8_t> garbage = devicesim::makeGarbage(size + size_t(n));
			feedVideo(garbage);
			feedAudio(garbage);
		}
		goodStream(40);
		// Oversized payloads.
		feedVideo(devicesim::makeGarbage(16u << 20));
		feedAudio(devicesim::makeGarbage(8u << 20));
		goodStream(300);
		// Access units cut short, then a stream that announces too much.
		for (size_t i = 0; i < 10; i++)
			feedVideo(std::vector<uint8_t>(good[i].begin(), good[i].begin() + long(good[i].size() / 2)));
		for (const auto &unit : huge)
			feedVideo(unit);
		goodStream(40);
		// A format libobs has none for, then a reconnect.
		for (const auto &unit : unsupported)
			feedVideo(unit);
		video.flush();
		goodStream(40);
		// Sound cut at odd places, packed in twos with junk after them, empty.
		for (size_t i = 0; i + 1 < sound.size(); i += 2) {
			std::vector<uint8_t> two = sound[i];
			two.insert(two.end(), sound[i + 1].begin(), sound[i + 1].end());
			two.push_back(uint8_t(0x5A + i));
			feedAudio(two);
			feedAudio(std::vector<uint8_t>(sound[i].begin(), sound[i].begin() + 9));
			feedAudio({});
		}
		goodStream(300);
	};

	for (int n = 0; n < 2; n++)
		round(n);
	const size_t settled = heapInUse();
	for (int n = 2; n < 5; n++)
		round(n);
	const size_t after = heapInUse();
	EXPECT_LT(after, settled + (8u << 20)) << "the heap grew by " << ((after - settled) >> 20) << " MiB";

	// Each kind of failure is said once (a minute has not passed).
	EXPECT_LE(log.lines().size(), 8u);
	for (const testsupport::LogLine &line : log.lines())
		EXPECT_EQ(line.text.rfind("[obs-lumavey-plugin] ", 0), 0u) << line.text;
}

} // namespace
