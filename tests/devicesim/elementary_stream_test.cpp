// SPDX-License-Identifier: GPL-2.0-or-later
// Building and cutting the app stream, the test picture and the
// in-memory encoders, checked against the real libavcodec decoders.

#include "devicesim/elementary_stream.hpp"
#include "devicesim/encoder.hpp"
#include "devicesim/test_pattern.hpp"
#include "picture_decoder.hpp"
#include "sound_decoder.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

using namespace devicesim;
using devicesimtest::Picture;
using devicesimtest::PictureDecoder;
using devicesimtest::SoundDecoder;

namespace {

class Quiet : public ::testing::Environment {
	void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};
const auto *quiet = ::testing::AddGlobalTestEnvironment(new Quiet);

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// NAL unit types in an Annex B access unit, in order.
std::vector<int> nalTypes(const std::vector<uint8_t> &au)
{
	std::vector<int> types;
	for (size_t i = 0; i + 3 < au.size(); i++) {
		if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
			types.push_back(au[i + 3] & 0x1f);
			i += 2;
		}
	}
	return types;
}

} // namespace

TEST(DevicesimElementaryStream, PacketHeaderIsBigEndian)
{
	std::vector<uint8_t> packet = makePacket(101, 0x01020304, {0xaa, 0xbb, 0xcc}, 7);
	const std::vector<uint8_t> expected = {
		0x00, 0x00, 0x00, 0x07, // version 7
		0x00, 0x00, 0x00, 0x65, // type 101
		0x01, 0x02, 0x03, 0x04, // tag
		0x00, 0x00, 0x00, 0x03, // payload size 3
		0xaa, 0xbb, 0xcc,       // payload
	};
	EXPECT_EQ(packet, expected);
	EXPECT_EQ(makePacket(102, 0, {}).size(), kPacketHeaderSize); // version 1, empty payload
	EXPECT_EQ(makePacketHeader(101, 0, 0xffffffffu),
		  (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0x65, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
}

TEST(DevicesimElementaryStream, SplitsAnnexBIntoAccessUnits)
{
	const std::vector<uint8_t> sps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x1e}; // SPS, 4-byte start code
	const std::vector<uint8_t> pps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80}; // PPS
	const std::vector<uint8_t> idr0 = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21};      // IDR, first_mb 0
	const std::vector<uint8_t> idr1 = {0x00, 0x00, 0x01, 0x65, 0x40, 0x11, 0x22};      // IDR, first_mb 1
	const std::vector<uint8_t> p0 = {0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x02, 0x03};  // P slice, first_mb 0
	const std::vector<uint8_t> sei = {0x00, 0x00, 0x01, 0x06, 0x05, 0x01, 0xff, 0x80}; // SEI
	const std::vector<uint8_t> aud = {0x00, 0x00, 0x00, 0x01, 0x09, 0xf0};             // delimiter

	struct Case {
		const char *name;
		std::vector<std::vector<uint8_t>> input;         // NAL units, concatenated as the stream
		std::vector<std::vector<uint8_t>> expectedUnits; // each unit: NAL units concatenated
	};
	const std::vector<Case> cases = {
		{"parameter sets stay with the keyframe", {sps, pps, idr0, p0, p0}, {concat({sps, pps, idr0}), p0, p0}},
		{"second slice of a picture stays", {sps, pps, idr0, idr1, p0}, {concat({sps, pps, idr0, idr1}), p0}},
		{"SEI opens the next unit", {idr0, sei, p0}, {idr0, concat({sei, p0})}},
		{"delimiter opens the next unit", {aud, idr0, aud, p0}, {concat({aud, idr0}), concat({aud, p0})}},
		{"leading junk before the first start code is dropped", {{0x12, 0x34}, idr0, p0}, {idr0, p0}},
		{"empty stream", {}, {}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(splitAnnexBAccessUnits(concat(c.input)), c.expectedUnits) << c.name;
}

TEST(DevicesimElementaryStream, SplitsAdtsFrames)
{
	std::vector<uint8_t> a = makeAdtsHeader(3, 48000, 2);
	a.insert(a.end(), {1, 2, 3});
	std::vector<uint8_t> b = makeAdtsHeader(0, 44100, 1);
	const std::vector<uint8_t> expectedA = {
		0xff, 0xf1,       // sync word, MPEG-4, no CRC
		0x4c,             // AAC LC, 48 kHz (index 3), channel config high bit 0
		0x80,             // 2 channels, frame length high bits
		0x01, 0x5f, 0xfc, // frame length 10 (13 bits), buffer fullness 0x7ff, one raw block
		1,    2,    3,    // raw frame
	};
	EXPECT_EQ(a, expectedA);

	struct Case {
		const char *name;
		std::vector<uint8_t> stream;
		std::vector<std::vector<uint8_t>> expected;
	};
	std::vector<uint8_t> truncated = concat({a, b});
	truncated.pop_back();
	const std::vector<Case> cases = {
		{"two frames", concat({a, b}), {a, b}},
		{"a truncated last frame is left out", truncated, {a}},
		{"no sync word", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, {}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(splitAdtsFrames(c.stream), c.expected) << c.name;
}

TEST(DevicesimElementaryStream, ReadsFilesWhole)
{
	std::string path = ::testing::TempDir() + "devicesim-readfile.bin";
	std::vector<uint8_t> bytes = makeGarbage(70000);
	std::ofstream(path, std::ios::binary)
		.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	EXPECT_EQ(readFile(path), bytes);
	EXPECT_TRUE(readFile(path + ".missing").empty());
	std::remove(path.c_str());
}

TEST(DevicesimTestPattern, FrameNumberRoundTrips)
{
	struct Case {
		int width, height;
		int scale; // read back from a picture shrunk by this factor (nearest neighbour)
	};
	const std::vector<Case> sizes = {{64, 48, 1}, {320, 240, 1}, {1280, 720, 2}, {1920, 1080, 3}, {3840, 2160, 4}};
	const std::vector<uint32_t> numbers = {0, 1, 0x8001, 12345, 0xffff};
	for (PatternStyle style : {PatternStyle::Card, PatternStyle::Detailed}) {
		for (const Case &c : sizes) {
			std::vector<uint8_t> y(static_cast<size_t>(c.width * c.height));
			std::vector<uint8_t> u(static_cast<size_t>(c.width * c.height / 4)), v(u.size());
			for (uint32_t n : numbers) {
				drawTestPattern(n, c.width, c.height, y.data(), c.width, u.data(), c.width / 2,
						v.data(), c.width / 2, style);
				int w = c.width / c.scale, h = c.height / c.scale;
				std::vector<uint8_t> small(static_cast<size_t>(w * h));
				for (int r = 0; r < h; r++) {
					for (int x = 0; x < w; x++)
						small[static_cast<size_t>(r * w + x)] =
							y[static_cast<size_t>(r * c.scale * c.width + x * c.scale)];
				}
				EXPECT_EQ(readFrameNumber(small.data(), w, w, h), std::optional<uint32_t>(n))
					<< (style == PatternStyle::Card ? "card " : "detailed ") << c.width << "x"
					<< c.height << " / " << c.scale << " frame " << n;
			}
		}
	}
	// Frame numbers wrap at 16 bits.
	std::vector<uint8_t> y(320 * 240), u(160 * 120), v(160 * 120);
	drawTestPattern(0x10005, 320, 240, y.data(), 320, u.data(), 160, v.data(), 160);
	EXPECT_EQ(readFrameNumber(y.data(), 320, 320, 240), std::optional<uint32_t>(5));
}

TEST(DevicesimTestPattern, BlankPicturesCarryNoNumber)
{
	for (uint8_t level : {uint8_t(16), uint8_t(126), uint8_t(235)}) {
		std::vector<uint8_t> y(320 * 240, level);
		EXPECT_FALSE(readFrameNumber(y.data(), 320, 320, 240).has_value()) << int(level);
	}
}

TEST(DevicesimEncoder, VideoIsDecodableAnnexBWithParameterSetsBeforeKeyframes)
{
	const int keyint = 5;
	VideoEncoder encoder(320, 240, 30, 1000, keyint);
	ASSERT_TRUE(encoder.ok());
	PictureDecoder decoder;
	std::vector<std::vector<uint8_t>> units;
	for (uint32_t n = 0; n < 12; n++) {
		std::vector<uint8_t> au = encoder.encode(100 + n);
		ASSERT_FALSE(au.empty()) << "frame " << n;
		std::vector<int> types = nalTypes(au);
		bool key = n % keyint == 0;
		EXPECT_EQ(encoder.lastWasKeyframe(), key) << "frame " << n;
		bool hasSps = std::count(types.begin(), types.end(), 7) == 1;
		bool hasPps = std::count(types.begin(), types.end(), 8) == 1;
		EXPECT_EQ(hasSps && hasPps, key) << "frame " << n;
		EXPECT_EQ(std::count(types.begin(), types.end(), 5) > 0, key) << "frame " << n;

		// One picture out per access unit in: no B-frames, no reordering delay.
		std::vector<Picture> pictures = decoder.decode(au);
		ASSERT_EQ(pictures.size(), 1u) << "frame " << n;
		const Picture &p = pictures[0];
		EXPECT_EQ(p.frameNumber(), std::optional<uint32_t>(100 + n));
		EXPECT_FALSE(p.fullRange);
		EXPECT_EQ(p.colourSpace, 1); // AVCOL_SPC_BT709
		for (int i = 0; i < 8; i++) {
			int x, yPos;
			barCentre(i, p.width, p.height, x, yPos);
			Rgb got = p.rgbAt(x, yPos), want = kBarColours[static_cast<size_t>(i)];
			EXPECT_NEAR(got.r, want.r, 8) << "bar " << i;
			EXPECT_NEAR(got.g, want.g, 8) << "bar " << i;
			EXPECT_NEAR(got.b, want.b, 8) << "bar " << i;
		}
		units.push_back(std::move(au));
	}
	EXPECT_EQ(decoder.errors(), 0);
	// The splitter cuts the concatenated stream back into the same units.
	EXPECT_EQ(splitAnnexBAccessUnits(concat(units)), units);
}

// The detailed picture must cost an encoder what camera footage costs, or a
// stream of it tells nothing about decoding at a stated bit rate: it reaches
// the rate, where the card stays far below. Its frame numbers survive the
// coding, and it moves: no two frames alike.
TEST(DevicesimEncoder, DetailedPictureCodesAtTheStatedRateAndKeepsItsNumbers)
{
	const int fps = 30, kbps = 1500, frames = 60;
	struct Result {
		double kbps = 0;
		int numbered = 0;
	};
	auto encodeAt = [&](PatternStyle style, std::vector<std::vector<uint8_t>> *lumas) {
		VideoEncoder encoder(640, 360, fps, kbps, fps, style);
		PictureDecoder decoder;
		Result result;
		size_t bytes = 0;
		for (uint32_t n = 0; n < frames; n++) {
			std::vector<uint8_t> au = encoder.encode(n);
			bytes += au.size();
			for (const Picture &p : decoder.decode(au)) {
				result.numbered += p.frameNumber() == std::optional<uint32_t>(n) ? 1 : 0;
				if (lumas)
					lumas->push_back(p.y);
			}
		}
		result.kbps = static_cast<double>(bytes) * 8 / (static_cast<double>(frames) / fps) / 1000;
		return result;
	};
	std::vector<std::vector<uint8_t>> lumas;
	const Result detailed = encodeAt(PatternStyle::Detailed, &lumas);
	const Result card = encodeAt(PatternStyle::Card, nullptr);
	EXPECT_GT(detailed.kbps, 0.7 * kbps) << "card: " << card.kbps << " kbit/s";
	EXPECT_LT(detailed.kbps, 1.5 * kbps);
	EXPECT_LT(card.kbps, 0.5 * kbps) << "the card is the cheap picture";
	EXPECT_EQ(detailed.numbered, frames);
	ASSERT_EQ(lumas.size(), static_cast<size_t>(frames));
	for (size_t i = 1; i < lumas.size(); i++) {
		// Below the number rows, which change only in their blocks.
		const size_t below = static_cast<size_t>(640 * 360 / 4);
		EXPECT_FALSE(std::equal(lumas[i].begin() + below, lumas[i].end(), lumas[i - 1].begin() + below))
			<< "frame " << i << " repeats the one before";
	}
}

TEST(DevicesimEncoder, ToneDecodesToItsFrequency)
{
	struct Case {
		double hz;
		int sampleRate, channels;
	};
	const std::vector<Case> cases = {{1000, 48000, 2}, {440, 44100, 1}, {5000, 48000, 2}};
	for (const Case &c : cases) {
		ToneEncoder encoder(c.hz, c.sampleRate, c.channels);
		ASSERT_TRUE(encoder.ok());
		SoundDecoder decoder;
		std::vector<std::vector<uint8_t>> frames;
		for (int i = 0; i < 40; i++) {
			std::vector<uint8_t> f = encoder.next();
			ASSERT_GT(f.size(), 7u);
			ASSERT_TRUE(decoder.decode(f)) << c.hz << " Hz frame " << i;
			frames.push_back(std::move(f));
		}
		EXPECT_EQ(splitAdtsFrames(concat(frames)), frames);
		EXPECT_EQ(decoder.sampleRate(), c.sampleRate);
		EXPECT_EQ(decoder.channels(), c.channels);
		// Skip the encoder's priming at the start.
		std::vector<float> s(decoder.samples().begin() + 4096, decoder.samples().end());
		EXPECT_NEAR(devicesimtest::estimateFrequency(s, c.sampleRate), c.hz, c.hz * 0.01) << c.hz << " Hz";
	}
}
