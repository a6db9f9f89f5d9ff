// SPDX-License-Identifier: GPL-2.0-or-later
// One packet's step of each decoder, run directly on the test thread (the
// worker is not started), against the real FFmpeg. Outputs are observed
// through the output seam (see output_recorder.hpp), opening through the
// find-decoder seam, which forwards to the real FFmpeg unless told to fail.

#include "stream_rewrite.hpp"
#include "decoder_traits.hpp"
#include "heap_usage.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <util/base.h>
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <devicesim/elementary_stream.hpp>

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

TYPED_TEST(DecodingDecoderStep, TimestampsFollowTheArrivalsNotTheSteps)
{
	// The packets arrived at the stream's cadence with delivery jitter, long
	// before their steps, which run at uneven times (as decoding and
	// scheduling make them): the timestamps keep the cadence of the
	// arrivals and know nothing of the steps.
	const int64_t period =
		std::is_same_v<TypeParam, VideoTraits> ? 1'000'000'000 / 30 : 1024 * 1'000'000'000LL / 48000;
	const int64_t t0 = int64_t(os_gettime_ns()) - 10 * int64_t(kSecond);
	const size_t count = std::min<size_t>(this->payloads().size(), 40);
	std::vector<int64_t> arrivals;
	uint64_t seed = 7;
	for (size_t i = 0; i < count; i++) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		const int64_t jitter = int64_t(seed >> 33) % 4'000'001 - 2'000'000; // +-2 ms
		arrivals.push_back(t0 + int64_t(i) * period + jitter);
		this->decoder.decodePacket(packetAt(this->payloads()[i], TypeParam::kType, uint64_t(arrivals.back())));
		std::this_thread::sleep_for(std::chrono::microseconds((seed >> 40) % 6000));
	}
	std::vector<uint64_t> stamps = TypeParam::timestamps();
	ASSERT_EQ(stamps.size(), count);
	double arrivalSpread = 0, stampSpread = 0;
	for (size_t i = 1; i < count; i++) {
		EXPECT_LT(std::abs(int64_t(stamps[i]) - arrivals[i]), 4'000'000) << "unit " << i;
		EXPECT_GE(stamps[i], stamps[i - 1]);
		if (i < 10)
			continue; // the video period is being learnt
		arrivalSpread = std::max(arrivalSpread, std::abs(double(arrivals[i] - arrivals[i - 1] - period)));
		stampSpread = std::max(stampSpread, std::abs(double(int64_t(stamps[i] - stamps[i - 1]) - period)));
	}
	EXPECT_LT(stampSpread, arrivalSpread / 2) << "the delivery jitter was not smoothed";
	EXPECT_TRUE(this->log.lines().empty());
}

// Video only.

class DecodingVideoStep : public DecodingDecoderStep<VideoTraits> {};

TEST_F(DecodingVideoStep, Full1080pStreamGivesThePicturesFfmpegGives)
{
	std::string args = x264Args(1920, 1080, 10,
				    "-pix_fmt yuv420p -vf format=yuv420p,setparams=colorspace=bt709:color_trc=bt709");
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
	std::string args = x264Args(320, 240, 8,
				    std::string("-pix_fmt ") + c.pixelFormat + " -vf format=" + c.pixelFormat +
					    ",setparams=colorspace=bt709");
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
	Payloads first = h264AccessUnits(x264Args(
		320, 240, 3, std::string("-pix_fmt yuv420p -vf format=yuv420p,setparams=range=") + c.firstRange));
	Payloads second = h264AccessUnits(x264Args(
		320, 240, 3, std::string("-pix_fmt yuv420p -vf format=yuv420p,setparams=range=") + c.secondRange));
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
	// The flush, or else the second stream's other parameter sets (the
	// range is in its SPS), gave it a fresh libavcodec decoder: the range
	// outlives that.
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 2u);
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

// Pictures of more than 4096x4096 pixels are refused before FFmpeg sees
// them: one line, no memory for them, and the next acceptable keyframe
// brings the pictures back.
struct HugeCase {
	int width, height;
};

class DecodingVideoHugePicture : public DecodingDecoderStep<VideoTraits>,
				 public testing::WithParamInterface<HugeCase> {};

TEST_P(DecodingVideoHugePicture, IsRefusedWithOneLineAndNoMemory)
{
	const HugeCase &c = GetParam();
	const Payloads &stream = payloads();
	Payloads huge = withAnnouncedSize(Payloads(stream.begin(), stream.begin() + 10), c.width, c.height);
	ASSERT_EQ(huge.size(), 10u);
	const size_t heapBefore = heapInUse();
	for (int round = 0; round < 3; round++)
		for (const auto &unit : huge)
			decoder.decodePacket(packetOf(unit, VideoTraits::kType));
	const size_t heapAfter = heapInUse();
	EXPECT_LT(heapAfter, heapBefore + (32u << 20))
		<< "memory grew by " << ((heapAfter - heapBefore) >> 20) << " MiB";
	const std::string line = "[obs-lumavey-plugin] Refused a picture of " + std::to_string(c.width) + "x" +
				 std::to_string(c.height) + " pixels: more than 4096x4096";
	EXPECT_EQ(log.count(line, LOG_WARNING), 1u);
	EXPECT_EQ(log.lines().size(), 1u);
	EXPECT_EQ(VideoTraits::outputs(), 0u);

	// The stream of the size it has: pictures again, from its keyframe on.
	std::vector<uint32_t> reference = referenceLumaHashes(VideoTraits::file(), 320, 240);
	for (size_t i = 0; i < 10; i++)
		decoder.decodePacket(packetOf(stream[i], VideoTraits::kType));
	std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
	ASSERT_EQ(outputs.size(), 10u);
	for (size_t i = 0; i < outputs.size(); i++)
		EXPECT_EQ(outputs[i].lumaHash, reference[i]) << "picture " << i;
	EXPECT_EQ(log.lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(DecodingSizes, DecodingVideoHugePicture,
			 testing::Values(HugeCase{4112, 4096}, HugeCase{8192, 8192}, HugeCase{16368, 16000},
					 HugeCase{1048592, 16}),
			 [](const testing::TestParamInfo<HugeCase> &info) {
				 return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
			 });

TEST_F(DecodingVideoStep, PicturesUpToTheLimitAreDecoded)
{
	for (const HugeCase &c : {HugeCase{4096, 4096}, HugeCase{16384, 1024}}) {
		SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
		OutputRecorder::instance().reset();
		FFMpegVideoDecoder fresh;
		VideoTraits::attach(fresh);
		for (const auto &unit :
		     withAnnouncedSize(Payloads(payloads().begin(), payloads().begin() + 3), c.width, c.height))
			fresh.decodePacket(packetOf(unit, VideoTraits::kType));
		std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
		ASSERT_EQ(outputs.size(), 3u);
		EXPECT_EQ(outputs[0].frame.width, uint32_t(c.width));
		EXPECT_EQ(outputs[0].frame.height, uint32_t(c.height));
	}
	EXPECT_EQ(log.countPrefix("[obs-lumavey-plugin] Refused"), 0u);
}

// One oversized payload (a hostile or broken sender) leaves no lasting
// memory behind: one larger than any picture of the stream could be is not
// decoded at all, one that could be a picture (of a large stream) is, and the
// decoder is opened afresh at the next keyframe, returning libavcodec's
// buffers.
struct OversizedCase {
	const char *name;
	int width, height; // announced by the stream
	std::vector<uint8_t> (*make)(size_t bytes);
	size_t bytes;
};

void PrintTo(const OversizedCase &c, std::ostream *os)
{
	*os << c.name;
}

std::vector<uint8_t> fillerUnit(size_t bytes)
{
	// A valid NAL unit of filler data (type 12): decoders parse it whole.
	std::vector<uint8_t> unit(bytes, 0xFF);
	unit[0] = 0x00;
	unit[1] = 0x00;
	unit[2] = 0x01;
	unit[3] = 0x0C;
	unit.back() = 0x80;
	return unit;
}

class DecodingVideoOversized : public DecodingDecoderStep<VideoTraits>,
			       public testing::WithParamInterface<OversizedCase> {};

TEST_P(DecodingVideoOversized, LeavesNoMemoryBehind)
{
	const OversizedCase &c = GetParam();
	// Keyframes every 10 pictures.
	Payloads units = h264AccessUnits(x264Args(320, 240, 30, "-pix_fmt yuv420p -g 10"));
	ASSERT_EQ(units.size(), 30u);
	if (c.width != 320)
		units = withAnnouncedSize(units, c.width, c.height);
	for (size_t i = 0; i < 10; i++)
		decoder.decodePacket(packetOf(units[i], VideoTraits::kType));
	const size_t heapBefore = heapInUse();

	decoder.decodePacket(packetOf(c.make(c.bytes), VideoTraits::kType));
	for (size_t i = 10; i < units.size(); i++)
		decoder.decodePacket(packetOf(units[i], VideoTraits::kType));

	const size_t heapAfter = heapInUse();
	EXPECT_LT(heapAfter, heapBefore + (4u << 20)) << ((heapAfter - heapBefore) >> 20) << " MiB still held";
	EXPECT_EQ(VideoTraits::outputs(), 30u) << "pictures were lost";
}

INSTANTIATE_TEST_SUITE_P(DecodingOversized, DecodingVideoOversized,
			 testing::Values(OversizedCase{"GarbageLargerThanAnyPicture", 320, 240, devicesim::makeGarbage,
						       32u << 20},
					 OversizedCase{"FillerLargerThanAnyPicture", 320, 240, fillerUnit, 32u << 20},
					 // 4096x4096 pictures could take 48 MiB.
					 OversizedCase{"FillerOfALargeStream", 4096, 4096, fillerUnit, 12u << 20}),
			 [](const testing::TestParamInfo<OversizedCase> &info) { return info.param.name; });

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

// Payloads as a sender may cut them: every ADTS frame gives its block, in
// order and on time, whatever trails it, and a payload the decoder cannot
// read costs only itself (one line) while the tone goes on.
struct PayloadShapeCase {
	const char *name;
	size_t framesPerPayload;
	std::vector<uint8_t> trailing;
	bool logsError;
};

void PrintTo(const PayloadShapeCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingAudioPayloadShape : public DecodingDecoderStep<AudioTraits>,
				  public testing::WithParamInterface<PayloadShapeCase> {};

TEST_P(DecodingAudioPayloadShape, KeepsTheToneGoing)
{
	const PayloadShapeCase &c = GetParam();
	const Payloads &frames = payloads();
	const uint64_t t0 = os_gettime_ns();
	size_t sent = 0;
	for (size_t i = 0; i + c.framesPerPayload <= frames.size(); i += c.framesPerPayload) {
		std::vector<uint8_t> payload;
		for (size_t j = 0; j < c.framesPerPayload; j++)
			payload.insert(payload.end(), frames[i + j].begin(), frames[i + j].end());
		payload.insert(payload.end(), c.trailing.begin(), c.trailing.end());
		// Sent when its last frame is complete.
		const uint64_t arrival = t0 + (i + c.framesPerPayload) * 1024 * kSecond / 48000;
		decoder.decodePacket(packetAt(payload, AudioTraits::kType, arrival));
		sent += c.framesPerPayload;
	}
	std::vector<AudioOutput> outputs = OutputRecorder::instance().audio();
	ASSERT_EQ(outputs.size(), sent) << "blocks were lost";
	for (size_t i = 1; i < outputs.size(); i++) {
		const double gap = double(outputs[i].audio.timestamp - outputs[i - 1].audio.timestamp);
		EXPECT_NEAR(gap, 1024.0 * 1e9 / 48000, 3e6) << "block " << i;
	}
	EXPECT_EQ(log.count(AudioTraits::kDecodeError, LOG_WARNING), c.logsError ? 1u : 0u);
	EXPECT_EQ(log.lines().size(), c.logsError ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(DecodingAdts, DecodingAudioPayloadShape,
			 testing::Values(PayloadShapeCase{"TwoFrames", 2, {}, false},
					 PayloadShapeCase{"OneFrameAndAByte", 1, {0x00}, false},
					 // Most byte values after a frame are read as a broken frame.
					 PayloadShapeCase{"TwoFramesAndAByte", 2, {0xA5}, true},
					 PayloadShapeCase{"OneFrameAndJunk", 1, {0x12, 0x34, 0x56}, true}),
			 [](const testing::TestParamInfo<PayloadShapeCase> &info) { return info.param.name; });

// A block of a channel count that libobs has no speaker layout for is not
// handed over (libobs could not resample it and would drop it with an error
// of its own): here the frames of a seven-channel stream (its layout in a
// program config element, as junk read as AAC may have one too) in a
// payload behind a stereo frame. That frame, and the stream after, play as
// stereo.
struct NoLayoutCase {
	const char *name;
	size_t firstFrame;         // of the stereo stream: 0 is a fresh decoder's first payload
	size_t sevenChannelFrames; // behind it in the same payload
};

void PrintTo(const NoLayoutCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingAudioNoLayout : public DecodingDecoderStep<AudioTraits>,
			      public testing::WithParamInterface<NoLayoutCase> {};

TEST_P(DecodingAudioNoLayout, BlockIsNotHandedOver)
{
	const NoLayoutCase &c = GetParam();
	const Payloads &frames = payloads();
	const Payloads seven =
		adtsFrames("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.25 -ac 7 -c:a aac");
	ASSERT_GE(seven.size(), c.sevenChannelFrames);
	for (size_t i = 0; i < c.firstFrame; i++)
		decoder.decodePacket(packetOf(frames[i], AudioTraits::kType));
	std::vector<uint8_t> payload = frames[c.firstFrame];
	// The first frame carries the program config element.
	for (size_t i = 0; i < c.sevenChannelFrames; i++)
		payload.insert(payload.end(), seven[i].begin(), seven[i].end());
	decoder.decodePacket(packetOf(payload, AudioTraits::kType));
	for (size_t i = c.firstFrame + 1; i < c.firstFrame + 5; i++)
		decoder.decodePacket(packetOf(frames[i], AudioTraits::kType));

	std::vector<AudioOutput> outputs = OutputRecorder::instance().audio();
	EXPECT_EQ(outputs.size(), c.firstFrame + 5);
	for (size_t i = 0; i < outputs.size(); i++) {
		EXPECT_EQ(outputs[i].audio.speakers, SPEAKERS_STEREO) << "block " << i;
		EXPECT_EQ(outputs[i].audio.samples_per_sec, 48000u) << "block " << i;
	}
	EXPECT_EQ(log.count(AudioTraits::kDecodeError, LOG_WARNING), 1u);
}

INSTANTIATE_TEST_SUITE_P(DecodingLayouts, DecodingAudioNoLayout,
			 testing::Values(NoLayoutCase{"FirstPayload", 0, 1},
					 NoLayoutCase{"FirstPayloadTwoFrames", 0, 2},
					 NoLayoutCase{"LaterPayload", 10, 1}),
			 [](const testing::TestParamInfo<NoLayoutCase> &info) { return info.param.name; });

TEST_F(DecodingAudioStep, UnreadablePayloadsAreReportedOnceAMinuteAndCostOnlyThemselves)
{
	const uint64_t t0 = os_gettime_ns();
	const std::vector<uint8_t> zeroFrame(400, 0); // no ADTS header: nothing the decoder can read
	auto good = [&](size_t i) {
		decoder.decodePacket(packetAt(payloads()[i], AudioTraits::kType, t0 + uint64_t(i) * 21'000'000));
	};
	auto bad = [&](size_t i, const std::vector<uint8_t> &payload) {
		decoder.decodePacket(packetAt(payload, AudioTraits::kType, t0 + uint64_t(i) * 21'000'000 + 1));
	};
	for (size_t i = 0; i < 10; i++) {
		good(i);
		bad(i, zeroFrame);
	}
	EXPECT_EQ(AudioTraits::outputs(), 10u) << "a good payload after a bad one gave nothing";
	EXPECT_EQ(log.count(AudioTraits::kDecodeError, LOG_WARNING), 1u);
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 1u) << "the decoder was replaced (it would click)";

	// Nothing but bad payloads: after a few the decoder is opened afresh, and
	// the sound comes back with the next good one.
	for (size_t i = 10; i < 20; i++)
		bad(i, devicesim::makeGarbage(300 + i));
	EXPECT_GE(OutputRecorder::instance().findDecoderCalls(), 2u);
	good(20);
	good(21);
	EXPECT_EQ(AudioTraits::outputs(), 12u);

	decoder.decodePacket(packetAt(zeroFrame, AudioTraits::kType, t0 + 61 * kSecond));
	EXPECT_EQ(log.count(AudioTraits::kDecodeError, LOG_WARNING), 2u);
}

TEST_F(DecodingAudioStep, OversizedPayloadLeavesNoMemoryBehind)
{
	for (size_t i = 0; i < 10; i++)
		decoder.decodePacket(packetOf(payloads()[i], AudioTraits::kType));
	const size_t heapBefore = heapInUse();
	decoder.decodePacket(packetOf(devicesim::makeGarbage(32u << 20), AudioTraits::kType));
	// Some seconds of sound.
	for (int round = 0; round < 8; round++)
		for (size_t i = 0; i < payloads().size(); i++)
			decoder.decodePacket(packetOf(payloads()[i], AudioTraits::kType));
	// The AAC decoder may keep the channel elements that a header in the
	// garbage configured (about a mebibyte); nothing of the payload's size stays.
	const size_t heapAfter = heapInUse();
	EXPECT_LT(heapAfter, heapBefore + (4u << 20)) << ((heapAfter - heapBefore) >> 20) << " MiB still held";
	EXPECT_EQ(AudioTraits::outputs(), 10 + 8 * payloads().size());
}

} // namespace
