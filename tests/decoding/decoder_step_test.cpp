// One packet's step of each decoder, run directly on the test thread (the
// worker is not started), against the real FFmpeg. Outputs are observed
// through the output seam (see output_recorder.hpp), opening through the
// find-decoder seam, which forwards to the real FFmpeg unless told to fail.

#include "decoder_traits.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <util/base.h>
#include <util/platform.h>

#include <algorithm>
#include <thread>

using namespace decodingtest;

namespace {

constexpr uint64_t kSecond = 1'000'000'000;

QueuedPacket packetAt(const std::vector<uint8_t> &payload, int type, uint64_t receivedNs)
{
	return QueuedPacket{payload, type, 0, receivedNs};
}

template<typename Traits>
class DecodingDecoderStep : public testing::Test {
protected:
	void SetUp() override
	{
		OutputRecorder::instance().reset();
		ASSERT_GE(Traits::payloads().size(), 30u);
		Traits::attach(decoder);
	}

	const Payloads &payloads() const { return Traits::payloads(); }

	FindDecoderSeam seam;
	testsupport::LogCapture log;
	typename Traits::Decoder decoder;
};

using Decoders = testing::Types<VideoTraits, AudioTraits>;
TYPED_TEST_SUITE(DecodingDecoderStep, Decoders);

TYPED_TEST(DecodingDecoderStep, PacketOfTheOtherTypeOpensTheDecoderAndIsIgnoredSilently)
{
	OutputRecorder &recorder = OutputRecorder::instance();
	this->decoder.decodePacket(packetOf(this->payloads()[0], TypeParam::kOtherType));
	EXPECT_EQ(recorder.findDecoderCalls(), 1u) << "the step opens the decoder before it looks at the type";
	this->decoder.decodePacket(packetOf(this->payloads()[0], TypeParam::kOtherType));
	EXPECT_EQ(recorder.findDecoderCalls(), 1u) << "an open decoder is not opened again";
	EXPECT_EQ(TypeParam::outputs(), 0u);
	EXPECT_TRUE(this->log.lines().empty());

	this->decoder.decodePacket(packetOf(this->payloads()[0], TypeParam::kType));
	EXPECT_EQ(TypeParam::outputs(), 1u);
	EXPECT_EQ(recorder.findDecoderCalls(), 1u);
	EXPECT_TRUE(this->log.lines().empty());
}

TYPED_TEST(DecodingDecoderStep, FailedOpenLogsOnceAMinuteAndEveryPacketRetries)
{
	OutputRecorder &recorder = OutputRecorder::instance();
	recorder.setFindDecoderFails(true);
	const uint64_t t0 = os_gettime_ns();
	auto at = [&](size_t index, int type, uint64_t seconds) {
		return packetAt(this->payloads()[index], type, t0 + seconds * kSecond);
	};
	this->decoder.decodePacket(at(0, TypeParam::kType, 0));
	this->decoder.decodePacket(at(0, TypeParam::kOtherType, 1)); // opening comes first
	this->decoder.decodePacket(at(0, TypeParam::kType, 59));
	EXPECT_EQ(this->log.count(TypeParam::kOpenFailure, LOG_WARNING), 1u);
	EXPECT_EQ(recorder.findDecoderCalls(), 3u) << "every packet tries to open the decoder";
	this->decoder.decodePacket(at(0, TypeParam::kType, 61));
	EXPECT_EQ(this->log.count(TypeParam::kOpenFailure, LOG_WARNING), 2u) << "a minute later it is said again";
	EXPECT_EQ(this->log.lines().size(), 2u);
	EXPECT_EQ(recorder.findDecoderCalls(), 4u);
	EXPECT_EQ(TypeParam::outputs(), 0u);

	recorder.setFindDecoderFails(false);
	this->decoder.decodePacket(at(0, TypeParam::kType, 62));
	this->decoder.decodePacket(at(1, TypeParam::kType, 63));
	EXPECT_EQ(TypeParam::outputs(), 2u);
	EXPECT_EQ(recorder.findDecoderCalls(), 5u);
	EXPECT_EQ(this->log.lines().size(), 2u);
}

TYPED_TEST(DecodingDecoderStep, WithoutSourceDecodesButOutputsNothing)
{
	this->decoder.source = nullptr;
	for (int i = 0; i < 3; i++)
		this->decoder.decodePacket(packetOf(this->payloads()[i], TypeParam::kType));
	EXPECT_EQ(TypeParam::outputs(), 0u);
	EXPECT_TRUE(this->log.lines().empty());

	// The decoder went on decoding: the next packet continues the stream.
	TypeParam::attach(this->decoder);
	this->decoder.decodePacket(packetOf(this->payloads()[3], TypeParam::kType));
	EXPECT_EQ(TypeParam::outputs(), 1u);
	EXPECT_TRUE(this->log.lines().empty());
}

TYPED_TEST(DecodingDecoderStep, TimestampIsTheHostClockWhenTheStepBegan)
{
	// Opening is made slow (the seam sleeps before the real lookup): the
	// first block must carry the time before the open, not after it.
	OutputRecorder &recorder = OutputRecorder::instance();
	recorder.setFindDecoderDelay(std::chrono::milliseconds(50));
	std::vector<std::pair<uint64_t, uint64_t>> windows;
	for (int i = 0; i < 10; i++) {
		uint64_t before = os_gettime_ns();
		this->decoder.decodePacket(packetOf(this->payloads()[i], TypeParam::kType));
		windows.emplace_back(before, os_gettime_ns());
	}
	std::vector<uint64_t> stamps = TypeParam::timestamps();
	ASSERT_EQ(stamps.size(), 10u);
	EXPECT_LE(stamps[0], recorder.lastFindDecoderNs());
	for (size_t i = 0; i < stamps.size(); i++) {
		EXPECT_GE(stamps[i], windows[i].first) << "packet " << i;
		EXPECT_LE(stamps[i], windows[i].second) << "packet " << i;
	}
}

// Video only.

class DecodingVideoStep : public DecodingDecoderStep<VideoTraits> {};

TEST_F(DecodingVideoStep, Full1080pStreamGivesThePicturesFfmpegGives)
{
	std::string args = x264Args(1920, 1080, 10, "-pix_fmt yuv420p -colorspace bt709 -color_trc bt709");
	Payloads units = h264AccessUnits(args);
	ASSERT_EQ(units.size(), 10u);
	std::vector<uint32_t> reference = referenceLumaHashes(h264File(args), 1920, 1080);
	ASSERT_EQ(reference.size(), 10u);

	for (const auto &unit : units)
		decoder.decodePacket(packetOf(unit, VideoTraits::kType));
	std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
	ASSERT_EQ(outputs.size(), 10u);
	for (size_t i = 0; i < outputs.size(); i++) {
		const obs_source_frame2 &f = outputs[i].frame;
		EXPECT_EQ(outputs[i].source, OutputRecorder::fakeSource());
		EXPECT_EQ(f.format, VIDEO_FORMAT_I420);
		EXPECT_EQ(f.width, 1920u);
		EXPECT_EQ(f.height, 1080u);
		EXPECT_EQ(f.range, VIDEO_RANGE_PARTIAL);
		EXPECT_EQ(f.trc, VIDEO_TRC_SRGB);
		EXPECT_EQ(outputs[i].lumaHash, reference[i]) << "picture " << i << " differs from ffmpeg's";
	}
	EXPECT_TRUE(log.lines().empty());
}

// Streams in the chroma layouts and depths that libobs has formats for give
// the pictures that ffmpeg gives.
struct FormatCase {
	const char *name;
	const char *pixelFormat;
	video_format format;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingVideoFormat : public DecodingDecoderStep<VideoTraits>, public testing::WithParamInterface<FormatCase> {};

TEST_P(DecodingVideoFormat, GivesThePicturesFfmpegGives)
{
	const FormatCase &c = GetParam();
	std::string args = x264Args(320, 240, 8, std::string("-pix_fmt ") + c.pixelFormat + " -colorspace bt709");
	Payloads units = h264AccessUnits(args);
	ASSERT_EQ(units.size(), 8u);
	std::vector<uint32_t> reference = referenceLumaHashes(h264File(args), 320, 240, c.pixelFormat);
	ASSERT_EQ(reference.size(), 8u);
	for (const auto &unit : units)
		decoder.decodePacket(packetOf(unit, VideoTraits::kType));
	std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
	ASSERT_EQ(outputs.size(), 8u);
	for (size_t i = 0; i < outputs.size(); i++) {
		EXPECT_EQ(outputs[i].frame.format, c.format);
		EXPECT_EQ(outputs[i].lumaHash, reference[i]) << "picture " << i << " differs from ffmpeg's";
	}
	EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(DecodingFormats, DecodingVideoFormat,
			 testing::Values(FormatCase{"I420", "yuv420p", VIDEO_FORMAT_I420},
					 FormatCase{"I422", "yuv422p", VIDEO_FORMAT_I422},
					 FormatCase{"I444", "yuv444p", VIDEO_FORMAT_I444},
					 FormatCase{"I010", "yuv420p10le", VIDEO_FORMAT_I010},
					 FormatCase{"I210", "yuv422p10le", VIDEO_FORMAT_I210}),
			 [](const testing::TestParamInfo<FormatCase> &info) { return info.param.name; });

TEST_F(DecodingVideoStep, UnsupportedPixelFormatIsNamedOnceAMinute)
{
	// libobs 29 has no 10-bit 4:4:4 format.
	Payloads units = h264AccessUnits(x264Args(320, 240, 5, "-pix_fmt yuv444p10le"));
	ASSERT_EQ(units.size(), 5u);
	const std::string line = "[obs-lumavey-plugin] Error decoding video: unsupported pixel format yuv444p10le";
	const uint64_t t0 = os_gettime_ns();
	// A minute of 30 frames a second, then the first frame of the next.
	for (int i = 0; i < 30 * 60; i++)
		decoder.decodePacket(
			packetAt(units[size_t(i) % units.size()], VideoTraits::kType, t0 + uint64_t(i) * kSecond / 30));
	EXPECT_EQ(log.count(line, LOG_WARNING), 1u);
	decoder.decodePacket(packetAt(units[0], VideoTraits::kType, t0 + 60 * kSecond));
	EXPECT_EQ(log.count(line, LOG_WARNING), 2u);
	EXPECT_EQ(log.lines().size(), 2u);
	EXPECT_EQ(VideoTraits::outputs(), 0u);
}

TEST_F(DecodingVideoStep, ReorderedPictureCarriesTheTimeOfTheStepThatReleasedIt)
{
	// With B-frames a picture comes out during the step of a later packet;
	// its timestamp is that step's start, not its own packet's.
	Payloads units = h264AccessUnits(
		"-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 12 -c:v libx264 -bf 2 -pix_fmt yuv420p");
	ASSERT_EQ(units.size(), 12u);
	std::vector<std::pair<uint64_t, uint64_t>> windows;
	for (const auto &unit : units) {
		uint64_t before = os_gettime_ns();
		decoder.decodePacket(packetOf(unit, VideoTraits::kType));
		windows.emplace_back(before, os_gettime_ns());
	}
	std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
	ASSERT_GT(outputs.size(), 0u);
	ASSERT_LT(outputs.size(), units.size()) << "the stream was expected to hold pictures back";
	for (const VideoOutput &output : outputs) {
		auto step = std::find_if(windows.begin(), windows.end(), [&](const auto &w) {
			return output.calledNs >= w.first && output.calledNs <= w.second;
		});
		ASSERT_NE(step, windows.end());
		EXPECT_GE(output.frame.timestamp, step->first) << "step " << (step - windows.begin());
		EXPECT_LE(output.frame.timestamp, output.calledNs);
	}
	EXPECT_TRUE(log.lines().empty());
}

// The first picture decides the range for the decoder's life; flush does not
// reset it.
struct RangeCase {
	const char *name;
	const char *firstRange;
	const char *secondRange;
	bool flushBetween;
	video_range_type expected;
};

void PrintTo(const RangeCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingVideoRange : public DecodingDecoderStep<VideoTraits>, public testing::WithParamInterface<RangeCase> {};

TEST_P(DecodingVideoRange, FirstPictureDecidesForTheDecodersLife)
{
	const RangeCase &c = GetParam();
	Payloads first =
		h264AccessUnits(x264Args(320, 240, 3, std::string("-pix_fmt yuv420p -color_range ") + c.firstRange));
	Payloads second =
		h264AccessUnits(x264Args(320, 240, 3, std::string("-pix_fmt yuv420p -color_range ") + c.secondRange));
	ASSERT_EQ(first.size(), 3u);
	ASSERT_EQ(second.size(), 3u);
	for (const auto &unit : first)
		decoder.decodePacket(packetOf(unit, VideoTraits::kType));
	if (c.flushBetween)
		decoder.flush();
	for (const auto &unit : second)
		decoder.decodePacket(packetOf(unit, VideoTraits::kType));

	std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
	ASSERT_EQ(outputs.size(), 6u);
	for (size_t i = 0; i < outputs.size(); i++)
		EXPECT_EQ(outputs[i].frame.range, c.expected) << "picture " << i;
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), c.flushBetween ? 2u : 1u);
	EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(DecodingRanges, DecodingVideoRange,
			 testing::Values(RangeCase{"FullThenLimited", "pc", "tv", false, VIDEO_RANGE_FULL},
					 RangeCase{"FullThenFlushThenLimited", "pc", "tv", true, VIDEO_RANGE_FULL},
					 RangeCase{"LimitedThenFlushThenFull", "tv", "pc", true, VIDEO_RANGE_PARTIAL}),
			 [](const testing::TestParamInfo<RangeCase> &info) { return info.param.name; });

TEST_F(DecodingVideoStep, FlushClosesTheDecoderAndTheNextPacketReopensIt)
{
	decoder.decodePacket(packetOf(payloads()[0], VideoTraits::kType));
	decoder.flush();
	decoder.flush(); // closing a closed decoder is harmless
	// A fresh decoder cannot decode a P-frame without its keyframe; the
	// keyframe with its parameter sets decodes again.
	decoder.decodePacket(packetOf(payloads()[0], VideoTraits::kType));
	EXPECT_EQ(VideoTraits::outputs(), 2u);
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 2u);
}

// Audio only.

class DecodingAudioStep : public DecodingDecoderStep<AudioTraits> {};

TEST_F(DecodingAudioStep, EmptyPayloadOutputsNothingAndLogsNothing)
{
	decoder.decodePacket(packetOf({}, AudioTraits::kType)); // opens, nothing held
	decoder.decodePacket(packetOf(payloads()[0], AudioTraits::kType));
	decoder.decodePacket(packetOf({}, AudioTraits::kType)); // the block was already taken
	decoder.decodePacket(packetOf(payloads()[1], AudioTraits::kType));
	EXPECT_EQ(AudioTraits::outputs(), 2u);
	EXPECT_TRUE(log.lines().empty());
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 1u);

	std::vector<AudioOutput> outputs = OutputRecorder::instance().audio();
	for (const AudioOutput &output : outputs) {
		EXPECT_EQ(output.audio.format, AUDIO_FORMAT_FLOAT_PLANAR);
		EXPECT_EQ(output.audio.speakers, SPEAKERS_STEREO);
		EXPECT_EQ(output.audio.samples_per_sec, 48000u);
		EXPECT_EQ(output.audio.frames, 1024u);
	}
}

TEST_F(DecodingAudioStep, FlushChangesNothing)
{
	decoder.decodePacket(packetOf(payloads()[0], AudioTraits::kType));
	decoder.flush();
	decoder.reserved();
	decoder.decodePacket(packetOf(payloads()[1], AudioTraits::kType));
	EXPECT_EQ(AudioTraits::outputs(), 2u);
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 1u) << "flush must not close the audio decoder";
}

} // namespace
