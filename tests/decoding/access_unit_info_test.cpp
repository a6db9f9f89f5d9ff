// SPDX-License-Identifier: GPL-2.0-or-later
// What the video decoder reads from an access unit before decoding it, from
// real libx264 streams (made by the ffmpeg program) and from streams whose
// SPS was rewritten to announce another size.

#include "decoding/access_unit_info.hpp"
#include "decoding/parameter_sets.hpp"

#include "stream_rewrite.hpp"
#include "media_fixtures.hpp"

#include <devicesim/elementary_stream.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using decodingtest::Payloads;

namespace {

AccessUnitInfo inspect(const std::vector<uint8_t> &unit)
{
	return AccessUnitInfo::inspect(unit.data(), unit.size());
}

// The first access unit of each stream (a keyframe with its parameter sets)
// and the size its SPS announces, which is the size the pictures have.
struct SizeCase {
	const char *name;
	std::string ffmpegArgs;
	uint64_t width, height;
	uint32_t chromaFormat = 1, bitDepth = 8;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingAccessUnitSize : public testing::TestWithParam<SizeCase> {};

TEST_P(DecodingAccessUnitSize, IsThePictureSize)
{
	const SizeCase &c = GetParam();
	Payloads units = decodingtest::h264AccessUnits(c.ffmpegArgs);
	ASSERT_GE(units.size(), 2u);
	AccessUnitInfo key = inspect(units[0]);
	EXPECT_TRUE(key.sequenceParameterSet);
	EXPECT_TRUE(key.pictureParameterSet);
	EXPECT_TRUE(key.slice);
	EXPECT_TRUE(key.idr);
	ASSERT_TRUE(key.announcedSize);
	EXPECT_EQ(key.announcedSize->width, c.width);
	EXPECT_EQ(key.announcedSize->height, c.height);
	EXPECT_EQ(key.announcedSize->chromaFormat, c.chromaFormat);
	EXPECT_EQ(key.announcedSize->bitDepth, c.bitDepth);

	AccessUnitInfo next = inspect(units[1]);
	EXPECT_TRUE(next.slice);
	EXPECT_FALSE(next.idr);
	EXPECT_FALSE(next.sequenceParameterSet);
	EXPECT_FALSE(next.announcedSize);
}

std::string stream(const std::string &size, const std::string &x264Params, const std::string &extra = {})
{
	return "-f lavfi -i testsrc2=size=" + size +
	       ":rate=30 -frames:v 3 -c:v libx264 -preset medium -bf 0 -pix_fmt yuv420p -x264-params "
	       "repeat-headers=1" +
	       x264Params + " " + extra;
}

INSTANTIATE_TEST_SUITE_P(
	DecodingSizes, DecodingAccessUnitSize,
	testing::Values(SizeCase{"Baseline", decodingtest::x264Args(320, 240, 3), 320, 240},
			SizeCase{"HighCroppedTo1080", stream("1920x1080", ""), 1920, 1080},
			SizeCase{"OddSizeCropped", stream("318x238", ""), 318, 238},
			SizeCase{"ScalingMatrices", stream("320x240", ":cqm=jvt"), 320, 240},
			SizeCase{"Interlaced", stream("320x240", ":interlaced=1"), 320, 240},
			SizeCase{"FourFourFour", stream("320x240", "", "-pix_fmt yuv444p"), 320, 240, 3, 8},
			SizeCase{"FourTwoTwoTenBit", stream("320x240", "", "-pix_fmt yuv422p10le"), 320, 240, 2, 10},
			SizeCase{"TenBit", stream("320x240", "", "-pix_fmt yuv420p10le"), 320, 240, 1, 10}),
	[](const testing::TestParamInfo<SizeCase> &info) { return info.param.name; });

// Sizes no camera sends, announced by a rewritten SPS.
struct AnnouncedCase {
	int width, height;
};

class DecodingAnnouncedSize : public testing::TestWithParam<AnnouncedCase> {};

TEST_P(DecodingAnnouncedSize, IsRead)
{
	const AnnouncedCase &c = GetParam();
	Payloads units = decodingtest::withAnnouncedSize(
		decodingtest::h264AccessUnits(decodingtest::x264Args(320, 240, 3)), c.width, c.height);
	ASSERT_EQ(units.size(), 3u);
	AccessUnitInfo key = inspect(units[0]);
	ASSERT_TRUE(key.announcedSize);
	EXPECT_EQ(key.announcedSize->width, uint64_t(c.width));
	EXPECT_EQ(key.announcedSize->height, uint64_t(c.height));
	EXPECT_TRUE(key.idr);
}

INSTANTIATE_TEST_SUITE_P(DecodingSizes, DecodingAnnouncedSize,
			 testing::Values(AnnouncedCase{4096, 4096}, AnnouncedCase{8192, 8192},
					 AnnouncedCase{16368, 16000}, AnnouncedCase{1048576, 16}),
			 [](const testing::TestParamInfo<AnnouncedCase> &info) {
				 return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
			 });

TEST(DecodingAccessUnit, RawPictureBytesFollowChromaAndDepth)
{
	using Size = AccessUnitInfo::Size;
	EXPECT_EQ((Size{1920, 1080, 1, 8}.rawBytes()), 1920u * 1080 * 3 / 2);
	EXPECT_EQ((Size{1920, 1080, 0, 8}.rawBytes()), 1920u * 1080);
	EXPECT_EQ((Size{1920, 1080, 2, 10}.rawBytes()), 1920u * 1080 * 2 * 2);
	EXPECT_EQ((Size{4096, 4096, 3, 14}.rawBytes()), 4096u * 4096 * 3 * 2);
}

// Payloads that are not what they should be are read as far as they go and
// no further.
TEST(DecodingAccessUnit, DamagedPayloadsAreReadWithinTheirBytes)
{
	Payloads units = decodingtest::h264AccessUnits(decodingtest::x264Args(320, 240, 2));
	ASSERT_EQ(units.size(), 2u);
	const std::vector<uint8_t> &key = units[0];

	// Cut anywhere: never a read past the end (AddressSanitizer watches),
	// and a size only while the SPS is whole.
	for (size_t n = 0; n <= key.size(); n++) {
		std::vector<uint8_t> cut(key.begin(), key.begin() + long(n));
		AccessUnitInfo info = inspect(cut);
		if (info.announcedSize) {
			EXPECT_EQ(info.announcedSize->width, 320u) << n << " bytes";
			EXPECT_EQ(info.announcedSize->height, 240u) << n << " bytes";
		}
	}

	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
	};
	const Case cases[] = {
		{"Empty", {}},
		{"Garbage", devicesim::makeGarbage(4096)},
		{"StartCodeOnly", {0x00, 0x00, 0x01}},
		{"SpsHeaderOnly", {0x00, 0x00, 0x01, 0x67}},
		{"SpsOfZeros", {0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x00, 0x00}},
		// An Exp-Golomb code longer than 32 bits.
		{"SpsWithEndlessCode", {0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1e, 0x00, 0x00, 0x03, 0x00,
					0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x01}},
	};
	for (const Case &c : cases) {
		AccessUnitInfo info = inspect(c.bytes);
		EXPECT_FALSE(info.announcedSize) << c.name;
		EXPECT_FALSE(info.idr) << c.name;
	}
}

// The parameter sets a payload carries, anywhere in it: a stream repeats the
// same ones at every keyframe; other ones, or ones behind a slice, are told
// apart.
TEST(DecodingParameterSets, AreFoundAnywhereAndComparedByteForByte)
{
	Payloads units = decodingtest::h264AccessUnits(decodingtest::x264Args(128, 96, 20, "-g 10"));
	ASSERT_EQ(units.size(), 20u);
	auto find = [](const std::vector<uint8_t> &payload) {
		return ParameterSets::find(payload.data(), payload.size());
	};
	const ParameterSets first = find(units[0]);
	EXPECT_FALSE(first.empty());
	EXPECT_TRUE(find(units[1]).empty()) << "a picture without parameter sets";
	EXPECT_EQ(find(units[10]), first) << "the next keyframe repeats them";

	// Start codes with a zero byte more (one trailing each unit): the same
	// units.
	std::vector<uint8_t> longCodes;
	for (size_t i = 0; i < units[0].size(); i++) {
		if (i + 4 <= units[0].size() && units[0][i] == 0 && units[0][i + 1] == 0 && units[0][i + 2] == 0 &&
		    units[0][i + 3] == 1) {
			longCodes.insert(longCodes.end(), {0, 0, 0, 0, 1});
			i += 3;
		} else {
			longCodes.push_back(units[0][i]);
		}
	}
	EXPECT_EQ(find(longCodes), first);

	// Behind a slice, in a payload of a later picture.
	std::vector<uint8_t> behind = units[1];
	behind.insert(behind.end(), units[0].begin(), units[0].end());
	EXPECT_EQ(find(behind), first);

	// One byte of the PPS altered.
	std::vector<uint8_t> altered = units[0];
	const uint8_t pps[] = {0, 0, 1, 0x68};
	auto at = std::search(altered.begin(), altered.end(), std::begin(pps), std::end(pps));
	ASSERT_NE(at, altered.end());
	at[4] ^= 0x10;
	EXPECT_NE(find(altered), first);
	EXPECT_FALSE(find(altered).empty());
}

} // namespace
