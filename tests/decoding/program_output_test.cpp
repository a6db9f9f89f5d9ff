// SPDX-License-Identifier: GPL-2.0-or-later
// Both decoders feeding a real libobs async source in the OBS test host:
// the picture and the sound must reach the program output. Needs an X
// display (scripts/xvfb.sh).

#include "decoding/codec_state.hpp"
#include "decoding/ffmpeg_audio_decoder.hpp"
#include "decoding/ffmpeg_video_decoder.hpp"

#include <devicesim/test_pattern.hpp>
#include <devicesim/tone_encoder.hpp>
#include <devicesim/video_encoder.hpp>
#include <obshost/host.hpp>
#include <obshost/test_async_source.hpp>
#include <support/tone_reading.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// The picture in each chroma layout and depth that libobs takes, and the
// sound however the sender packs its ADTS frames into payloads.
struct ProgramCase {
	const char *name;
	const char *pixelFormat;
	size_t adtsFramesPerPayload;
	std::vector<uint8_t> trailing; // after the frames of each audio payload
};

void PrintTo(const ProgramCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingProgramOutput : public testing::TestWithParam<ProgramCase> {};

TEST_P(DecodingProgramOutput, DecodedPictureAndSoundReachTheProgram)
{
	const ProgramCase &c = GetParam();
	ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display: source scripts/xvfb.sh; start_xvfb";
	obshost::Host host({kWidth, kHeight, 30, 48000});
	ASSERT_TRUE(host.ok());
	obshost::TestAsyncSource camera(host, "camera", true);
	ASSERT_NE(camera.source(), nullptr);
	host.setProgram(camera.source());

	// Declared after the host: destroyed (stopped and joined) before it.
	FFMpegVideoDecoder video;
	FFMpegAudioDecoder audio;
	video.source = camera.source();
	audio.source = camera.source();
	video.start();
	audio.start();

	devicesim::VideoEncoder pictures(kWidth, kHeight, 30, 2000, 30, devicesim::PatternStyle::Card, c.pixelFormat);
	devicesim::ToneEncoder tone(1000.0, 48000, 2);
	ASSERT_TRUE(pictures.ok());
	ASSERT_TRUE(tone.ok());

	// Two seconds of stream, each packet sent when the device would send it.
	const auto begin = std::chrono::steady_clock::now();
	const auto framePeriod = std::chrono::nanoseconds(1000000000 / 30);
	const auto blockPeriod = std::chrono::nanoseconds(int64_t(tone.samplesPerFrame()) * 1000000000 / 48000);
	uint32_t framesSent = 0;
	int blocksSent = 0;
	std::vector<uint8_t> pending;
	size_t pendingFrames = 0;
	while (framesSent < 60) {
		auto nextFrame = begin + framesSent * framePeriod;
		auto nextBlock = begin + blocksSent * blockPeriod;
		std::this_thread::sleep_until(std::min(nextFrame, nextBlock));
		if (nextFrame <= nextBlock) {
			video.input(pictures.encode(framesSent), 101, 0);
			framesSent++;
		} else {
			// A payload goes out when it holds its frames.
			std::vector<uint8_t> block = tone.next();
			pending.insert(pending.end(), block.begin(), block.end());
			if (++pendingFrames == c.adtsFramesPerPayload) {
				pending.insert(pending.end(), c.trailing.begin(), c.trailing.end());
				audio.input(std::move(pending), 102, 0);
				pending.clear();
				pendingFrames = 0;
			}
			blocksSent++;
		}
	}

	bool shown = host.waitForFrame(
		[](const obshost::Frame &frame) {
			return devicesim::readFrameNumber(frame.y.data(), int(frame.width), int(frame.width),
							  int(frame.height))
				.has_value();
		},
		5s);
	ASSERT_TRUE(shown) << "no program frame showed the test picture";
	obshost::Frame last;
	for (const obshost::Frame &frame : host.frames())
		if (devicesim::readFrameNumber(frame.y.data(), int(frame.width), int(frame.width), int(frame.height)))
			last = frame;
	std::optional<uint32_t> number =
		devicesim::readFrameNumber(last.y.data(), int(last.width), int(last.width), int(last.height));
	ASSERT_TRUE(number);
	EXPECT_LT(*number, 60u);
	for (int i = 0; i < 8; i++) {
		int x, y;
		devicesim::barCentre(i, int(last.width), int(last.height), x, y);
		obshost::Frame::Rgb seen = last.rgbAt(uint32_t(x), uint32_t(y));
		const devicesim::Rgb &want = devicesim::kBarColours[size_t(i)];
		EXPECT_NEAR(seen.r, want.r, 8) << "bar " << i;
		EXPECT_NEAR(seen.g, want.g, 8) << "bar " << i;
		EXPECT_NEAR(seen.b, want.b, 8) << "bar " << i;
	}

	// The tone: level and pitch of the left channel, from the packets that
	// carry it throughout (the first mixed packets are silent).
	std::vector<std::vector<float>> left;
	for (const obshost::AudioPacket &packet : host.audio())
		if (!packet.channels.empty())
			left.push_back(packet.channels[0]);
	const testsupport::ToneReading reading = testsupport::readTone(left, 48000, 1000.0, 0.1f);
	ASSERT_GT(reading.samples, 24000u) << "less than half a second of sound reached the program";
	EXPECT_GT(reading.rms, 0.05);
	EXPECT_NEAR(reading.hz, 1000.0, 50.0);
}

INSTANTIATE_TEST_SUITE_P(
	DecodingProgram, DecodingProgramOutput,
	testing::Values(ProgramCase{"I420", "yuv420p", 1, {}},
			ProgramCase{"I422WithTwoAdtsFramesAPayload", "yuv422p", 2, {}},
			// Most single bytes after a frame make libavcodec report an error after the frame.
			ProgramCase{"I444WithAByteAfterEachAdtsFrame", "yuv444p", 1, {0xA5}},
			ProgramCase{"I444WithAZeroByteAfterTwoAdtsFrames", "yuv444p", 2, {0x00}}),
	// Not here: the 10-bit formats (I010, I210). libobs 29 under llvmpipe
	// shows their SDR pictures with linear-light colours (191 comes out as
	// 133), I010 and I210 alike; their pictures are checked bit for bit
	// before libobs (DecodingVideoFormat).
	[](const testing::TestParamInfo<ProgramCase> &info) { return info.param.name; });

// Stands for a first picture that is slow to come out (the decoder opening on
// a loaded machine, a large first keyframe): the real library cannot be made
// that slow at will, so the lookup before opening waits.
const AVCodec *slowFindDecoder(AVCodecID id)
{
	std::this_thread::sleep_for(400ms);
	return avcodec_find_decoder(id);
}

// A buffered source in the program, fed by the video decoder at 30 fps in
// real time; when the program first showed each picture.
class BufferedProgram {
public:
	BufferedProgram() : host({kWidth, kHeight, 30, 48000}), camera(host, "camera", false)
	{
		host.setProgram(camera.source());
		host.setFrameListener([this](const obshost::Frame &frame) {
			auto number = devicesim::readFrameNumber(frame.y.data(), int(frame.width), int(frame.width),
								 int(frame.height));
			if (!number)
				return;
			std::lock_guard lock(mutex);
			firstSeen.try_emplace(*number, frame.arrivalNs);
		});
	}
	~BufferedProgram() { host.setFrameListener(nullptr); }

	bool ok() const { return host.ok() && camera.source() != nullptr && pictures.ok(); }

	// Sends frames pictures at the stream's cadence, pausing for gap before
	// picture gapBefore; then waits for the last ones to show.
	void send(uint32_t frames, uint32_t gapBefore = 0, std::chrono::milliseconds gap = 0ms)
	{
		video.source = camera.source();
		video.start();
		sent.resize(frames);
		auto begin = std::chrono::steady_clock::now();
		for (uint32_t i = 0; i < frames; i++) {
			std::vector<uint8_t> unit = pictures.encode(i);
			if (i == gapBefore)
				begin += gap;
			std::this_thread::sleep_until(begin + i * std::chrono::nanoseconds(1'000'000'000 / 30));
			sent[i] = os_gettime_ns();
			video.input(std::move(unit), 101, 0, sent[i]);
		}
		std::this_thread::sleep_for(600ms);
		video.stop();
	}

	// The median time from the send to the program of pictures [from, to);
	// negative when fewer than a quarter of them were shown. A loaded
	// machine makes libobs skip renders (a third of them under
	// ThreadSanitizer with the cores busy three times over), and a picture
	// replaced before a render is never shown; those shown still tell the
	// delay.
	double medianDelayMs(uint32_t from, uint32_t to)
	{
		std::vector<double> delays;
		std::lock_guard lock(mutex);
		for (uint32_t i = from; i < to; i++)
			if (auto seen = firstSeen.find(i); seen != firstSeen.end() && seen->second > sent[i])
				delays.push_back(double(seen->second - sent[i]) / 1e6);
		if (delays.size() * 4 < to - from)
			return -1;
		std::sort(delays.begin(), delays.end());
		return delays[delays.size() / 2];
	}

private:
	obshost::Host host;
	obshost::TestAsyncSource camera;
	devicesim::VideoEncoder pictures{kWidth, kHeight, 30, 2000, 30, devicesim::PatternStyle::Card, "yuv420p"};
	// Declared after the host: destroyed (stopped and joined) before it.
	FFMpegVideoDecoder video;
	std::vector<uint64_t> sent;
	std::mutex mutex;
	std::map<uint32_t, uint64_t> firstSeen; // picture -> when the program first showed it
};

// libobs shows a buffered source on a clock that starts at the first
// picture's timestamp and moves on only while a picture waits. libobs's own
// pipeline takes about 60-120 ms here (more on a loaded machine); the delays
// carried would add 400 and 300 ms.

TEST(DecodingProgram, BufferedSourceDoesNotCarryTheSlowFirstPicture)
{
	ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display: source scripts/xvfb.sh; start_xvfb";
	findDecoderFunction = slowFindDecoder;
	struct Restore {
		~Restore() { findDecoderFunction = avcodec_find_decoder; }
	} restore;
	BufferedProgram program;
	ASSERT_TRUE(program.ok());
	program.send(90);
	// Long after the first picture.
	const double later = program.medianDelayMs(45, 90);
	ASSERT_GT(later, 0) << "too few of the later pictures reached the program";
	EXPECT_LT(later, 300.0) << "the later pictures are held back by the first one's delay";
}

TEST(DecodingProgram, BufferedSourceDoesNotCarryAStall)
{
	// The sender stalls for 300 ms (less than libobs keeps its clock through).
	ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display: source scripts/xvfb.sh; start_xvfb";
	BufferedProgram program;
	ASSERT_TRUE(program.ok());
	program.send(120, 60, 300ms);
	const double before = program.medianDelayMs(30, 60), after = program.medianDelayMs(80, 120);
	ASSERT_GT(before, 0);
	ASSERT_GT(after, 0);
	EXPECT_LT(after, before + 150.0) << "the pictures after the stall are held back by it";
}

} // namespace
