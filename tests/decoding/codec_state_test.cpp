// SPDX-License-Identifier: GPL-2.0-or-later
// The codec record's free functions against the real FFmpeg and libobs:
// the packet buffer, and how decoded pictures and samples are described to
// libobs (pixel format, range, colour matrix, transfer; sample format and
// speakers), from real H.264 and AAC streams made by the ffmpeg program.

#include "decoding/codec_state.hpp"

#include "heap_usage.hpp"
#include "media_fixtures.hpp"
#include "output_recorder.hpp"
#include "stream_rewrite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
}

using decodingtest::Payloads;

namespace {

// The description of the first picture that comes out of the stream, and
// what became of each packet.
struct VideoResult {
	bool anyError = false;
	int errors = 0;
	int frames = 0;
	DecodeResult lastError = DecodeResult::Ok;
	obs_source_frame2 first{};
};

VideoResult decodeStream(const Payloads &units, video_range_type range = VIDEO_RANGE_DEFAULT)
{
	VideoResult result;
	CodecState state;
	EXPECT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
	for (const auto &unit : units) {
		obs_source_frame2 frame{};
		int pictures = 0;
		DecodeResult decoded = decodeVideo(state, unit.data(), unit.size(), range, &frame, [&] {
			if (result.frames++ == 0)
				result.first = frame;
			pictures++;
		});
		if (decoded != DecodeResult::Ok) {
			result.anyError = true;
			result.errors++;
			result.lastError = decoded;
			EXPECT_EQ(pictures, 0);
		}
	}
	return result;
}

TEST(DecodingCodecState, PacketBufferHoldsPayloadThenPaddingAndNeverShrinksByItself)
{
	CodecState state;
	std::vector<uint8_t> big(100, 0xAB);
	copyToPacketBuffer(state, big.data(), big.size());
	ASSERT_EQ(state.packetBufferSize, 164u);
	const uint8_t *buffer = state.packetBuffer.get();
	EXPECT_EQ(std::memcmp(buffer, big.data(), 100), 0);
	EXPECT_EQ(std::count(buffer + 100, buffer + 164, 0), 64);

	// A smaller payload reuses the buffer; its padding starts right after it.
	std::vector<uint8_t> small(10, 0xCD);
	copyToPacketBuffer(state, small.data(), small.size());
	EXPECT_EQ(state.packetBuffer.get(), buffer);
	EXPECT_EQ(state.packetBufferSize, 164u);
	EXPECT_EQ(std::memcmp(buffer, small.data(), 10), 0);
	EXPECT_EQ(std::count(buffer + 10, buffer + 74, 0), 64);

	// An empty payload is padding only.
	copyToPacketBuffer(state, nullptr, 0);
	EXPECT_EQ(std::count(buffer, buffer + 64, 0), 64);

	std::vector<uint8_t> bigger(200, 0x11);
	copyToPacketBuffer(state, bigger.data(), bigger.size());
	EXPECT_EQ(state.packetBufferSize, 264u);
	EXPECT_EQ(std::memcmp(state.packetBuffer.get(), bigger.data(), 200), 0);
}

// Trimming gives memory back only where it is worth it: above a mebibyte and
// more than twice what the stream needs lately.
struct TrimCase {
	const char *name;
	size_t payload;     // what grew the buffer
	size_t workingSize; // what the stream needs lately
	size_t capacity;    // what the buffer holds afterwards
};

void PrintTo(const TrimCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingPacketBufferTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(DecodingPacketBufferTrim, KeepsWhatTheStreamNeeds)
{
	const TrimCase &c = GetParam();
	CodecState state;
	std::vector<uint8_t> payload(c.payload, 0x5A);
	copyToPacketBuffer(state, payload.data(), payload.size());
	trimPacketBuffer(state, c.workingSize);
	EXPECT_EQ(state.packetBufferSize, c.capacity);

	// Still a working buffer: the next payload of the working size fits with its padding.
	std::vector<uint8_t> next(c.workingSize, 0x33);
	copyToPacketBuffer(state, next.data(), next.size());
	EXPECT_EQ(std::memcmp(state.packetBuffer.get(), next.data(), next.size()), 0);
	EXPECT_EQ(std::count(state.packetBuffer.get() + next.size(), state.packetBuffer.get() + next.size() + 64, 0),
		  64);
}

constexpr size_t kMiB = size_t(1) << 20;

INSTANTIATE_TEST_SUITE_P(DecodingTrim, DecodingPacketBufferTrim,
			 testing::Values(TrimCase{"OversizedShrinksToWorkingSize", 32 * kMiB, 60000, 60064},
					 TrimCase{"SmallBufferIsKept", 900000, 1000, 900064},
					 TrimCase{"BufferTheStreamNeedsIsKept", 3 * kMiB, 2 * kMiB, 3 * kMiB + 64},
					 TrimCase{"JustOverTwiceShrinks", 4 * kMiB + 200, 2 * kMiB, 2 * kMiB + 64}),
			 [](const testing::TestParamInfo<TrimCase> &info) { return info.param.name; });

TEST(DecodingCodecState, OpenAndCloseLeaveTheRecordConsistent)
{
	CodecState state;
	closeCodec(state); // closed record: nothing to free
	EXPECT_EQ(state.context, nullptr);

	ASSERT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
	ASSERT_NE(state.context, nullptr);
	EXPECT_EQ(state.codec, avcodec_find_decoder(AV_CODEC_ID_H264));
	EXPECT_EQ(state.context->thread_type, FF_THREAD_SLICE);
	EXPECT_EQ(state.context->max_pixels, 4096 * 4096);
	closeCodec(state);
	EXPECT_EQ(state.context, nullptr);
	EXPECT_EQ(state.codec, nullptr);
	EXPECT_EQ(state.packetBuffer, nullptr);
	EXPECT_EQ(state.decodedFrame, nullptr);
	EXPECT_EQ(state.packetBufferSize, 0u);
	closeCodec(state); // twice is harmless
}

TEST(DecodingCodecState, MissingDecoderFailsTheOpenWithTheRecordClosed)
{
	// FFmpeg cannot be made to lack a decoder: the find-decoder seam stands in.
	decodingtest::OutputRecorder::instance().reset();
	decodingtest::FindDecoderSeam seam;
	decodingtest::OutputRecorder::instance().setFindDecoderFails(true);
	CodecState state;
	EXPECT_EQ(openCodec(state, AV_CODEC_ID_AAC), -1);
	EXPECT_EQ(state.context, nullptr);
	EXPECT_EQ(state.codec, nullptr);
}

// How each tagged stream is described: libobs's own colour parameters for the
// expected colour space, range and format must be what the frame carries.
struct PictureCase {
	const char *name;
	std::string ffmpegArgs;
	video_format format;
	video_range_type range;
	video_colorspace colourSpace;
	video_trc trc;
};

void PrintTo(const PictureCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingPictureDescription : public testing::TestWithParam<PictureCase> {};

TEST_P(DecodingPictureDescription, MatchesTheStreamTags)
{
	const PictureCase &c = GetParam();
	Payloads units = decodingtest::h264AccessUnits(c.ffmpegArgs);
	ASSERT_EQ(units.size(), 3u);
	VideoResult result = decodeStream(units);
	EXPECT_FALSE(result.anyError);
	ASSERT_EQ(result.frames, 3);

	const obs_source_frame2 &f = result.first;
	EXPECT_EQ(f.format, c.format);
	EXPECT_EQ(f.range, c.range);
	EXPECT_EQ(f.trc, c.trc);
	EXPECT_EQ(f.width, 320u);
	EXPECT_EQ(f.height, 240u);
	EXPECT_FALSE(f.flip);
	EXPECT_EQ(f.flags, 0);
	EXPECT_NE(f.data[0], nullptr);
	const bool wide = c.format == VIDEO_FORMAT_I010 || c.format == VIDEO_FORMAT_I210;
	EXPECT_GE(f.linesize[0], wide ? 640u : 320u);

	std::array<float, 16> matrix;
	std::array<float, 3> minimum, maximum;
	ASSERT_TRUE(video_format_get_parameters_for_format(c.colourSpace, c.range, c.format, matrix.data(),
							   minimum.data(), maximum.data()));
	for (int i = 0; i < 16; i++)
		EXPECT_FLOAT_EQ(f.color_matrix[i], matrix[i]) << "matrix element " << i;
	for (int i = 0; i < 3; i++) {
		EXPECT_FLOAT_EQ(f.color_range_min[i], minimum[i]);
		EXPECT_FLOAT_EQ(f.color_range_max[i], maximum[i]);
	}
}

std::string tagged(const std::string &extra)
{
	return decodingtest::x264Args(320, 240, 3, extra);
}

// The matrices of 709, sRGB and the default space are the same in libobs, as
// are those of PQ and HLG; the table still names the space the rule picks,
// and the transfer column tells PQ from HLG.
INSTANTIATE_TEST_SUITE_P(
	DecodingTags, DecodingPictureDescription,
	testing::Values(
		PictureCase{
			"Bt709Limited",
			tagged("-pix_fmt yuv420p -vf format=yuv420p,setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709"),
			VIDEO_FORMAT_I420, VIDEO_RANGE_PARTIAL, VIDEO_CS_709, VIDEO_TRC_SRGB},
		PictureCase{
			"Bt709FullRangeIsYuvj420p",
			tagged("-pix_fmt yuv420p -vf format=yuv420p,setparams=range=pc:colorspace=bt709:color_trc=bt709"),
			VIDEO_FORMAT_I420, VIDEO_RANGE_FULL, VIDEO_CS_709, VIDEO_TRC_SRGB},
		PictureCase{
			"Bt709WithSrgbTransfer",
			tagged("-pix_fmt yuv420p -vf format=yuv420p,setparams=colorspace=bt709:color_trc=iec61966-2-1"),
			VIDEO_FORMAT_I420, VIDEO_RANGE_PARTIAL, VIDEO_CS_SRGB, VIDEO_TRC_SRGB},
		PictureCase{
			"Smpte170mIs601",
			tagged("-pix_fmt yuv420p -vf format=yuv420p,setparams=colorspace=smpte170m:color_trc=smpte170m"),
			VIDEO_FORMAT_I420, VIDEO_RANGE_PARTIAL, VIDEO_CS_601, VIDEO_TRC_SRGB},
		PictureCase{
			"Bt470bgIs601",
			tagged("-pix_fmt yuv420p -vf format=yuv420p,setparams=colorspace=bt470bg:color_trc=bt470bg"),
			VIDEO_FORMAT_I420, VIDEO_RANGE_PARTIAL, VIDEO_CS_601, VIDEO_TRC_SRGB},
		PictureCase{
			"Bt2020Pq10Bit",
			tagged("-pix_fmt yuv420p10le -vf format=yuv420p10le,setparams=colorspace=bt2020nc:color_primaries=bt2020:color_trc=smpte2084"),
			VIDEO_FORMAT_I010, VIDEO_RANGE_PARTIAL, VIDEO_CS_2100_PQ, VIDEO_TRC_PQ},
		PictureCase{
			"Bt2020Hlg10Bit",
			tagged("-pix_fmt yuv420p10le -vf format=yuv420p10le,setparams=colorspace=bt2020nc:color_primaries=bt2020:color_trc=arib-std-b67"),
			VIDEO_FORMAT_I010, VIDEO_RANGE_PARTIAL, VIDEO_CS_2100_HLG, VIDEO_TRC_HLG},
		PictureCase{
			"Bt2020SdrTransferIsPq",
			tagged("-pix_fmt yuv420p10le -vf format=yuv420p10le,setparams=colorspace=bt2020nc:color_primaries=bt2020:color_trc=bt2020-10"),
			VIDEO_FORMAT_I010, VIDEO_RANGE_PARTIAL, VIDEO_CS_2100_PQ, VIDEO_TRC_DEFAULT},
		PictureCase{
			"Bt2020PrimariesOnlyHlg",
			tagged("-pix_fmt yuv420p -vf format=yuv420p,setparams=color_primaries=bt2020:color_trc=arib-std-b67"),
			VIDEO_FORMAT_I420, VIDEO_RANGE_PARTIAL, VIDEO_CS_2100_HLG, VIDEO_TRC_HLG},
		PictureCase{"Untagged", tagged("-pix_fmt yuv420p"), VIDEO_FORMAT_I420, VIDEO_RANGE_PARTIAL,
			    VIDEO_CS_DEFAULT, VIDEO_TRC_DEFAULT},
		PictureCase{"Yuv422", tagged("-pix_fmt yuv422p -vf format=yuv422p,setparams=colorspace=bt709"),
			    VIDEO_FORMAT_I422, VIDEO_RANGE_PARTIAL, VIDEO_CS_709, VIDEO_TRC_DEFAULT},
		PictureCase{"Yuv444", tagged("-pix_fmt yuv444p -vf format=yuv444p,setparams=colorspace=bt709"),
			    VIDEO_FORMAT_I444, VIDEO_RANGE_PARTIAL, VIDEO_CS_709, VIDEO_TRC_DEFAULT},
		PictureCase{"Yuv444FullRange",
			    tagged("-pix_fmt yuv444p -vf format=yuv444p,setparams=range=pc:colorspace=smpte170m"),
			    VIDEO_FORMAT_I444, VIDEO_RANGE_FULL, VIDEO_CS_601, VIDEO_TRC_DEFAULT},
		PictureCase{"Yuv422TenBit",
			    tagged("-pix_fmt yuv422p10le -vf format=yuv422p10le,setparams=colorspace=bt709"),
			    VIDEO_FORMAT_I210, VIDEO_RANGE_PARTIAL, VIDEO_CS_709, VIDEO_TRC_DEFAULT}),
	[](const testing::TestParamInfo<PictureCase> &info) { return info.param.name; });

// What libobs 29 has no format for comes out of the decoder, and is reported
// as such with the decoder's pixel format, so that it can be named.
struct UnsupportedCase {
	const char *name;
	std::string ffmpegArgs;
	AVPixelFormat decoded;
};

void PrintTo(const UnsupportedCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingUnsupportedPicture : public testing::TestWithParam<UnsupportedCase> {};

TEST_P(DecodingUnsupportedPicture, IsReportedWithItsPixelFormatAndGivesNoPicture)
{
	const UnsupportedCase &c = GetParam();
	Payloads units = decodingtest::h264AccessUnits(c.ffmpegArgs);
	ASSERT_EQ(units.size(), 3u);
	CodecState state;
	ASSERT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
	for (const auto &unit : units) {
		obs_source_frame2 frame{};
		int pictures = 0;
		EXPECT_EQ(
			decodeVideo(state, unit.data(), unit.size(), VIDEO_RANGE_DEFAULT, &frame, [&] { pictures++; }),
			DecodeResult::UnsupportedFormat);
		EXPECT_EQ(pictures, 0);
		EXPECT_EQ(state.unsupportedFormat, c.decoded);
	}
}

INSTANTIATE_TEST_SUITE_P(DecodingFormats, DecodingUnsupportedPicture,
			 testing::Values(UnsupportedCase{"TenBit444", tagged("-pix_fmt yuv444p10le"),
							 AV_PIX_FMT_YUV444P10LE},
					 UnsupportedCase{"PlanarRgb",
							 "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 3 "
							 "-c:v libx264rgb -preset ultrafast -bf 0",
							 AV_PIX_FMT_GBRP}),
			 [](const testing::TestParamInfo<UnsupportedCase> &info) { return info.param.name; });

TEST(DecodingCodecState, MaxPixelsRefusesHugePicturesWithoutTheirBuffers)
{
	// What stands behind the video decoder's own check of the SPS:
	// libavcodec itself refuses the pictures, before it allocates them.
	Payloads small = decodingtest::h264AccessUnits(tagged("-pix_fmt yuv420p"));
	for (const auto &[width, height] : {std::pair{8192, 8192}, std::pair{16368, 16000}}) {
		SCOPED_TRACE(testing::Message() << width << "x" << height);
		Payloads huge = decodingtest::withAnnouncedSize(small, width, height);
		ASSERT_EQ(huge.size(), 3u);
		const size_t heapBefore = decodingtest::heapInUse();
		CodecState state;
		ASSERT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
		for (const auto &unit : huge) {
			obs_source_frame2 frame{};
			int pictures = 0;
			EXPECT_EQ(decodeVideo(state, unit.data(), unit.size(), VIDEO_RANGE_DEFAULT, &frame,
					      [&] { pictures++; }),
				  DecodeResult::Failed);
			EXPECT_EQ(pictures, 0);
		}
		// libavcodec keeps tables for the announced size (up to a hundred
		// megabytes), never the pictures (gigabytes).
		const size_t heapAfter = decodingtest::heapInUse();
		EXPECT_LT(heapAfter, heapBefore + (300u << 20)) << ((heapAfter - heapBefore) >> 20) << " MiB";
	}
}

TEST(DecodingCodecState, GivenRangeOverridesThePicturesOwnRange)
{
	Payloads full = decodingtest::h264AccessUnits(tagged("-pix_fmt yuv420p -vf format=yuv420p,setparams=range=pc"));
	Payloads limited =
		decodingtest::h264AccessUnits(tagged("-pix_fmt yuv420p -vf format=yuv420p,setparams=range=tv"));
	EXPECT_EQ(decodeStream(full, VIDEO_RANGE_PARTIAL).first.range, VIDEO_RANGE_PARTIAL);
	EXPECT_EQ(decodeStream(limited, VIDEO_RANGE_FULL).first.range, VIDEO_RANGE_FULL);
}

TEST(DecodingCodecState, ReorderedStreamNeedsMoreInputBeforeItsFirstPicture)
{
	// With B-frames the decoder holds pictures back until it knows their
	// order: the first packets are consumed without a picture and without error.
	Payloads units = decodingtest::h264AccessUnits(
		"-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 12 -c:v libx264 -bf 2 -pix_fmt yuv420p");
	ASSERT_EQ(units.size(), 12u);
	CodecState state;
	ASSERT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
	obs_source_frame2 frame{};
	int pictures = 0;
	auto count = [&] {
		pictures++;
	};
	ASSERT_EQ(decodeVideo(state, units[0].data(), units[0].size(), VIDEO_RANGE_DEFAULT, &frame, count),
		  DecodeResult::Ok);
	EXPECT_EQ(pictures, 0);
	for (size_t i = 1; i < units.size(); i++)
		ASSERT_EQ(decodeVideo(state, units[i].data(), units[i].size(), VIDEO_RANGE_DEFAULT, &frame, count),
			  DecodeResult::Ok);
	EXPECT_GT(pictures, 0);
	EXPECT_LT(pictures, 12);
}

// AAC streams of 1, 2, 6 and 7 channels: float planar, 1024 samples a frame,
// the speaker table (seven channels have no libobs layout: such a block is
// described, then refused).
struct AacCase {
	const char *name;
	int channels;
	int sampleRate;
	speaker_layout speakers;
};

void PrintTo(const AacCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingAacDescription : public testing::TestWithParam<AacCase> {};

TEST_P(DecodingAacDescription, MatchesTheStream)
{
	const AacCase &c = GetParam();
	Payloads frames =
		decodingtest::adtsFrames("-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.sampleRate) +
					 ":duration=0.25 -ac " + std::to_string(c.channels) + " -c:a aac");
	ASSERT_GE(frames.size(), 5u);

	CodecState state;
	ASSERT_EQ(openCodec(state, AV_CODEC_ID_AAC), 0);
	int produced = 0;
	for (const auto &payload : frames) {
		obs_source_audio audio{};
		int blocks = 0;
		// A block libobs has no speaker layout for is not handed on.
		const bool handed = c.speakers != SPEAKERS_UNKNOWN;
		ASSERT_EQ(decodeAudio(state, payload.data(), payload.size(), &audio, [&] { blocks++; }),
			  handed ? DecodeResult::Ok : DecodeResult::UnsupportedFormat);
		ASSERT_EQ(blocks, handed ? 1 : 0) << "every ADTS frame gives one block";
		produced++;
		EXPECT_EQ(audio.format, AUDIO_FORMAT_FLOAT_PLANAR);
		EXPECT_EQ(audio.speakers, c.speakers);
		EXPECT_EQ(audio.samples_per_sec, uint32_t(c.sampleRate));
		EXPECT_EQ(audio.frames, 1024u);
		for (int ch = 0; ch < c.channels; ch++)
			EXPECT_NE(audio.data[ch], nullptr) << "plane " << ch;
		for (int ch = c.channels; ch < MAX_AV_PLANES; ch++)
			EXPECT_EQ(audio.data[ch], nullptr) << "plane " << ch;
	}
	EXPECT_EQ(produced, int(frames.size()));
}

INSTANTIATE_TEST_SUITE_P(DecodingLayouts, DecodingAacDescription,
			 testing::Values(AacCase{"Mono", 1, 48000, SPEAKERS_MONO},
					 AacCase{"Stereo", 2, 48000, SPEAKERS_STEREO},
					 AacCase{"FivePointOne", 6, 48000, SPEAKERS_5POINT1},
					 AacCase{"SevenChannelsUnknown", 7, 44100, SPEAKERS_UNKNOWN}),
			 [](const testing::TestParamInfo<AacCase> &info) { return info.param.name; });

TEST(DecodingCodecState, EmptyAudioPayloadSendsNothingAndTakesNothingWhenNoneIsHeld)
{
	Payloads frames = decodingtest::adtsFrames("-f lavfi -i sine=duration=0.1 -ac 2 -c:a aac");
	ASSERT_FALSE(frames.empty());
	CodecState state;
	ASSERT_EQ(openCodec(state, AV_CODEC_ID_AAC), 0);
	obs_source_audio audio{};
	int blocks = 0;
	auto count = [&] {
		blocks++;
	};
	EXPECT_EQ(decodeAudio(state, nullptr, 0, &audio, count), DecodeResult::Ok); // fresh decoder: nothing held
	EXPECT_EQ(blocks, 0);

	// After a frame was taken the decoder holds nothing either; the decoder
	// is still usable (an empty packet did not put it into draining).
	ASSERT_EQ(decodeAudio(state, frames[0].data(), frames[0].size(), &audio, count), DecodeResult::Ok);
	EXPECT_EQ(blocks, 1);
	EXPECT_EQ(decodeAudio(state, nullptr, 0, &audio, count), DecodeResult::Ok);
	EXPECT_EQ(blocks, 1);
	ASSERT_EQ(decodeAudio(state, frames[1].data(), frames[1].size(), &audio, count), DecodeResult::Ok);
	EXPECT_EQ(blocks, 2);
}

// Payloads as a sender may cut them: every ADTS frame they hold gives its
// block, and what trails the last frame costs nothing, packet after packet.
struct AdtsPayloadCase {
	const char *name;
	size_t framesPerPayload;
	std::vector<uint8_t> trailing;
	DecodeResult result; // of every payload
};

void PrintTo(const AdtsPayloadCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingAdtsPayloads : public testing::TestWithParam<AdtsPayloadCase> {};

TEST_P(DecodingAdtsPayloads, EveryFrameGivesItsBlock)
{
	const AdtsPayloadCase &c = GetParam();
	Payloads frames = decodingtest::adtsFrames("-f lavfi -i sine=duration=1 -ac 2 -c:a aac");
	ASSERT_GE(frames.size(), 40u);
	CodecState state;
	ASSERT_EQ(openCodec(state, AV_CODEC_ID_AAC), 0);
	obs_source_audio audio{};
	size_t blocks = 0, sent = 0;
	for (size_t i = 0; i + c.framesPerPayload <= frames.size(); i += c.framesPerPayload) {
		std::vector<uint8_t> payload;
		for (size_t j = 0; j < c.framesPerPayload; j++)
			payload.insert(payload.end(), frames[i + j].begin(), frames[i + j].end());
		payload.insert(payload.end(), c.trailing.begin(), c.trailing.end());
		ASSERT_EQ(decodeAudio(state, payload.data(), payload.size(), &audio, [&] { blocks++; }), c.result)
			<< "payload " << i / c.framesPerPayload;
		sent += c.framesPerPayload;
	}
	EXPECT_EQ(blocks, sent);
}

INSTANTIATE_TEST_SUITE_P(
	DecodingAdts, DecodingAdtsPayloads,
	testing::Values(AdtsPayloadCase{"OneFrame", 1, {}, DecodeResult::Ok},
			AdtsPayloadCase{"TwoFrames", 2, {}, DecodeResult::Ok},
			AdtsPayloadCase{"ThreeFrames", 3, {}, DecodeResult::Ok},
			AdtsPayloadCase{"OneFrameAndAZeroByte", 1, {0x00}, DecodeResult::Ok},
			AdtsPayloadCase{"OneFrameAndAnFfByte", 1, {0xFF}, DecodeResult::Ok},
			// Junk the decoder reads as a frame is an error, after the
			// frames before it have given their blocks.
			AdtsPayloadCase{"TwoFramesAndThreeBytes", 2, {0x12, 0x34, 0x56}, DecodeResult::Failed}),
	[](const testing::TestParamInfo<AdtsPayloadCase> &info) { return info.param.name; });

// The sample format and speaker tables beyond what AAC produces, through
// FFmpeg's real PCM decoders. They need the channel count and rate that an
// AAC stream carries in band, so the record is opened here by hand.
struct PcmCase {
	const char *name;
	AVCodecID codec;
	int channels;
	int bytesPerSample;
	bool ok;
	audio_format format;
	speaker_layout speakers;
};

void PrintTo(const PcmCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingSampleFormat : public testing::TestWithParam<PcmCase> {};

TEST_P(DecodingSampleFormat, FollowsTheTables)
{
	const PcmCase &c = GetParam();
	CodecState state;
	state.codec = avcodec_find_decoder(c.codec);
	ASSERT_NE(state.codec, nullptr);
	state.context.reset(avcodec_alloc_context3(state.codec));
	ASSERT_NE(state.context, nullptr);
	av_channel_layout_default(&state.context->ch_layout, c.channels);
	state.context->sample_rate = 48000;
	ASSERT_EQ(avcodec_open2(state.context.get(), state.codec, nullptr), 0);

	const int samples = 256;
	std::vector<uint8_t> payload(size_t(samples) * c.channels * c.bytesPerSample, 0);
	obs_source_audio audio{};
	int blocks = 0;
	EXPECT_EQ(decodeAudio(state, payload.data(), payload.size(), &audio, [&] { blocks++; }),
		  c.ok ? DecodeResult::Ok : DecodeResult::UnsupportedFormat);
	EXPECT_EQ(blocks, c.ok ? 1 : 0);
	EXPECT_EQ(audio.format, c.format);
	EXPECT_EQ(audio.speakers, c.speakers);
	EXPECT_EQ(audio.samples_per_sec, 48000u);
	EXPECT_EQ(audio.frames, uint32_t(samples));
}

INSTANTIATE_TEST_SUITE_P(
	DecodingPcm, DecodingSampleFormat,
	testing::Values(
		PcmCase{"U8Mono", AV_CODEC_ID_PCM_U8, 1, 1, true, AUDIO_FORMAT_U8BIT, SPEAKERS_MONO},
		PcmCase{"S16ThreeChannels", AV_CODEC_ID_PCM_S16LE, 3, 2, true, AUDIO_FORMAT_16BIT, SPEAKERS_2POINT1},
		PcmCase{"S32FourChannels", AV_CODEC_ID_PCM_S32LE, 4, 4, true, AUDIO_FORMAT_32BIT, SPEAKERS_4POINT0},
		PcmCase{"FloatFiveChannels", AV_CODEC_ID_PCM_F32LE, 5, 4, true, AUDIO_FORMAT_FLOAT, SPEAKERS_4POINT1},
		PcmCase{"U8PlanarStereo", AV_CODEC_ID_PCM_S8_PLANAR, 2, 1, true, AUDIO_FORMAT_U8BIT_PLANAR,
			SPEAKERS_STEREO},
		PcmCase{"S16PlanarEightChannels", AV_CODEC_ID_PCM_S16LE_PLANAR, 8, 2, true, AUDIO_FORMAT_16BIT_PLANAR,
			SPEAKERS_7POINT1},
		PcmCase{"S32PlanarSixChannels", AV_CODEC_ID_PCM_S32LE_PLANAR, 6, 4, true, AUDIO_FORMAT_32BIT_PLANAR,
			SPEAKERS_5POINT1},
		PcmCase{"DoubleIsAnError", AV_CODEC_ID_PCM_F64LE, 2, 8, false, AUDIO_FORMAT_UNKNOWN, SPEAKERS_STEREO},
		PcmCase{"NineChannelsHaveNoLayout", AV_CODEC_ID_PCM_S16LE, 9, 2, false, AUDIO_FORMAT_16BIT,
			SPEAKERS_UNKNOWN}),
	[](const testing::TestParamInfo<PcmCase> &info) { return info.param.name; });

} // namespace
