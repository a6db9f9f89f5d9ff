// SPDX-License-Identifier: GPL-2.0-or-later
// The video decoder after damaged or altered input: from the next keyframe
// that carries its parameter sets on, every picture is bit for bit what a
// fresh decoder makes of the stream, shown in the step of its own packet.
// libavcodec keeps things an IDR picture does not reset (the reorder delay
// an SPS raised, coefficients of a macroblock it gave up on), so the decoder
// is opened afresh there; a healthy stream repeats its parameter sets and
// keeps its decoder. Real FFmpeg throughout; outputs through the output
// seam, opens counted through the find-decoder seam (output_recorder.hpp).

#include "decoder_traits.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <devicesim/video_encoder.hpp>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <sstream>

using namespace decodingtest;

namespace {

// The simulator's picture with its frame number drawn in, 128x96, a keyframe
// with its parameter sets every 10 pictures: the companion app's stream.
Payloads simulatorUnits(int count, uint32_t firstNumber)
{
	devicesim::VideoEncoder encoder(128, 96, 30, 300, 10);
	Payloads units;
	for (int i = 0; i < count && encoder.ok(); i++)
		units.push_back(encoder.encode(firstNumber + uint32_t(i)));
	return units;
}

struct Picture {
	uint32_t luma, chroma;
	bool operator==(const Picture &) const = default;
};

std::vector<Picture> picturesFrom(size_t first)
{
	std::vector<Picture> pictures;
	std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
	for (size_t i = first; i < outputs.size(); i++)
		pictures.push_back({outputs[i].lumaHash, outputs[i].chromaHash});
	return pictures;
}

// The processors libavcodec counts: with one it decodes on the calling
// thread with its error concealment (as in the fuzz target), with more in
// slice threads without it (as on every machine OBS runs on). Few, as each
// case opens decoders by the hundred.
struct Threading {
	const char *name;
	int cpus;
};

void PrintTo(const Threading &t, std::ostream *os)
{
	*os << t.name;
}

class DecodingVideoRecovery : public testing::TestWithParam<Threading> {
protected:
	void SetUp() override
	{
		// FFmpeg's complaints about the damage, hundreds of lines.
		logLevel = av_log_get_level();
		av_log_set_level(AV_LOG_QUIET);
		av_cpu_force_count(GetParam().cpus);
		good = simulatorUnits(20, 5000);
		ASSERT_EQ(good.size(), 20u);
		// What a fresh decoder makes of the good stream.
		OutputRecorder::instance().reset();
		{
			FFMpegVideoDecoder fresh;
			VideoTraits::attach(fresh);
			for (const auto &unit : good)
				fresh.decodePacket(packetOf(unit, VideoTraits::kType));
		}
		reference = picturesFrom(0);
		ASSERT_EQ(reference.size(), good.size()) << "the stream has no reorder delay";
		OutputRecorder::instance().reset();
	}

	// Decodes damage then the good stream in one decoder. Empty when every
	// picture of the good stream came out in its own step, bit for bit as
	// from a fresh decoder, after at most one more open (at the keyframe
	// that follows the damage, not at the one after it); otherwise what went
	// wrong.
	std::string recoveryAfter(const Payloads &damage)
	{
		OutputRecorder &recorder = OutputRecorder::instance();
		recorder.reset();
		FFMpegVideoDecoder decoder;
		VideoTraits::attach(decoder);
		for (const auto &unit : damage)
			decoder.decodePacket(packetOf(unit, VideoTraits::kType));
		const size_t opensBefore = recorder.findDecoderCalls();
		const size_t before = recorder.videoCount();
		std::ostringstream fault;
		for (size_t i = 0; i < good.size() && fault.str().empty(); i++) {
			decoder.decodePacket(packetOf(good[i], VideoTraits::kType));
			if (recorder.videoCount() - before != i + 1)
				fault << "after the good stream's packet " << i << ", "
				      << recorder.videoCount() - before << " pictures had come out; ";
		}
		const std::vector<Picture> shown = picturesFrom(before);
		for (size_t i = 0; i < std::min(shown.size(), reference.size()); i++)
			if (!(shown[i] == reference[i])) {
				fault << "picture " << i << " differs from a fresh decoder's; ";
				break;
			}
		if (recorder.findDecoderCalls() > opensBefore + 1)
			fault << recorder.findDecoderCalls() - opensBefore << " opens during the good stream; ";
		return fault.str();
	}

	void TearDown() override
	{
		av_cpu_force_count(0);
		av_log_set_level(logLevel);
	}

	FindDecoderSeam seam;
	testsupport::LogCapture log;
	int logLevel = AV_LOG_INFO;
	Payloads good;
	std::vector<Picture> reference;
};

// A keyframe with one bit flipped in its slice: libavcodec may keep
// coefficients of the macroblock it gave up on and add them to a block of a
// later picture, after the next keyframe too (a chroma block off by up to
// 199 was seen).
TEST_P(DecodingVideoRecovery, KeyframeWithABitFlipped)
{
	const Payloads before = simulatorUnits(1, 0);
	ASSERT_EQ(before.size(), 1u);
	const std::vector<uint8_t> &keyframe = before[0];
	const uint8_t idrStart[] = {0, 0, 1, 0x65};
	const auto slice = std::search(keyframe.begin(), keyframe.end(), std::begin(idrStart), std::end(idrStart));
	ASSERT_NE(slice, keyframe.end());
	std::ostringstream faults;
	size_t failed = 0, tried = 0;
	// Past the slice header.
	for (size_t at = size_t(slice - keyframe.begin()) + 12; at < keyframe.size(); at += 5) {
		std::vector<uint8_t> damaged = keyframe;
		damaged[at] ^= uint8_t(1u << (at % 8));
		const std::string fault = recoveryAfter({damaged});
		tried++;
		if (!fault.empty() && failed++ < 3)
			faults << "bit " << at % 8 << " of byte " << at << ": " << fault << "\n";
	}
	EXPECT_EQ(failed, 0u) << "of " << tried << " flips:\n" << faults.str();
}

// A stream with B-frames and then one without (as an altered SPS that asks
// for a reorder delay leaves it): libavcodec keeps the delay, so the
// keyframe would not be shown at once and every picture would come late.
TEST_P(DecodingVideoRecovery, KeyframeAfterAStreamWithBFrames)
{
	const Payloads before = h264AccessUnits(x264Args(128, 96, 10, "-bf 2 -pix_fmt yuv420p"));
	ASSERT_EQ(before.size(), 10u);
	EXPECT_EQ(recoveryAfter(before), "");
}

// A picture cut short anywhere (the macroblock it stops in may keep
// coefficients inside libavcodec, which land in a later picture's block),
// in its place or sent again late: libavcodec refuses a picture older than
// the last one shown, so no damaged picture comes out to tell of it.
TEST_P(DecodingVideoRecovery, KeyframeAfterAPictureCutShort)
{
	const Payloads before = simulatorUnits(13, 0);
	ASSERT_EQ(before.size(), 13u);
	std::ostringstream faults;
	size_t failed = 0, tried = 0;
	for (bool late : {false, true}) {
		for (size_t picture : {1u, 7u, 12u}) {
			for (size_t cut = 8; cut < before[picture].size(); cut += 3) {
				Payloads damage(before.begin(), before.begin() + ptrdiff_t(late ? 13 : picture));
				damage.push_back(before[picture]);
				damage.back().resize(cut);
				const std::string fault = recoveryAfter(damage);
				tried++;
				if (!fault.empty() && failed++ < 4)
					faults << "picture " << picture << (late ? " sent again late" : "")
					       << ", cut to " << cut << " bytes: " << fault << "\n";
			}
		}
	}
	EXPECT_EQ(failed, 0u) << "of " << tried << " cuts:\n" << faults.str();
}

// The simulator's stream, which the fuzz target's tail is made of too.
TEST_P(DecodingVideoRecovery, SimulatorStreamNeverReopensTheDecoder)
{
	OutputRecorder &recorder = OutputRecorder::instance();
	recorder.reset();
	FFMpegVideoDecoder decoder;
	VideoTraits::attach(decoder);
	const Payloads units = simulatorUnits(100, 0);
	ASSERT_EQ(units.size(), 100u);
	for (const auto &unit : units)
		decoder.decodePacket(packetOf(unit, VideoTraits::kType));
	EXPECT_EQ(recorder.findDecoderCalls(), 1u);
	EXPECT_EQ(recorder.videoCount(), 100u);
	EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(DecodingRecovery, DecodingVideoRecovery,
			 testing::Values(Threading{"OneCpu", 1}, Threading{"TwoCpus", 2}),
			 [](const testing::TestParamInfo<Threading> &info) { return info.param.name; });

// A healthy stream keeps its decoder, keyframe after keyframe, and gives
// the pictures the ffmpeg program gives, in order, B-frames or not.
struct HealthyCase {
	const char *name;
	std::string args;
	int width, height, pictures;
};

void PrintTo(const HealthyCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingVideoHealthy : public testing::TestWithParam<HealthyCase> {
protected:
	void SetUp() override { OutputRecorder::instance().reset(); }

	FindDecoderSeam seam;
	testsupport::LogCapture log;
};

TEST_P(DecodingVideoHealthy, NeverReopensTheDecoder)
{
	const HealthyCase &c = GetParam();
	const Payloads units = h264AccessUnits(c.args);
	ASSERT_EQ(units.size(), size_t(c.pictures));
	const std::vector<uint32_t> reference = referenceLumaHashes(h264File(c.args), c.width, c.height);
	ASSERT_EQ(reference.size(), size_t(c.pictures));

	FFMpegVideoDecoder decoder;
	VideoTraits::attach(decoder);
	for (const auto &unit : units)
		decoder.decodePacket(packetOf(unit, VideoTraits::kType));
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 1u);
	const std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
	// Pictures still held for reordering at the end stay in the decoder.
	ASSERT_GE(outputs.size() + 2, units.size());
	for (size_t i = 0; i < outputs.size(); i++)
		EXPECT_EQ(outputs[i].lumaHash, reference[i]) << "picture " << i << " differs from ffmpeg's";
	EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
	DecodingRecovery, DecodingVideoHealthy,
	testing::Values(HealthyCase{"KeyframeEveryTen", x264Args(128, 96, 100, "-g 10 -pix_fmt yuv420p"), 128, 96, 100},
			HealthyCase{"BFramesKeyframeEveryTwelve",
				    x264Args(320, 240, 60, "-bf 2 -g 12 -pix_fmt yuv420p"), 320, 240, 60}),
	[](const testing::TestParamInfo<HealthyCase> &info) { return info.param.name; });

} // namespace
