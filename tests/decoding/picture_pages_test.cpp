// SPDX-License-Identifier: GPL-2.0-or-later
// Where the video decoder's pictures live, against the real FFmpeg: in pages
// of their own, reused from picture to picture, never in the heap of the
// thread that decodes (which glibc would keep after the source has gone).

#include "decoding/codec_state.hpp"

#include "heap_usage.hpp"
#include "media_fixtures.hpp"
#include "output_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using decodingtest::Payloads;

namespace {

// The most the heap grew by while FFmpeg decoded the payloads into its own
// buffers (the context opened as FFmpeg would by itself).
size_t heapGrowthWithFfmpegsBuffers(const Payloads &units)
{
	std::unique_ptr<AVCodecContext, CodecContextDeleter> context(
		avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
	std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
	std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
	if (!context || !packet || !frame)
		return 0;
	context->thread_type = FF_THREAD_SLICE;
	if (avcodec_open2(context.get(), context->codec, nullptr) < 0)
		return 0;
	const size_t atOpen = decodingtest::heapInUse();
	size_t growth = 0;
	for (const auto &unit : units) {
		std::vector<uint8_t> padded(unit);
		padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
		packet->data = padded.data();
		packet->size = static_cast<int>(unit.size());
		if (avcodec_send_packet(context.get(), packet.get()) < 0)
			continue;
		while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
			const size_t heap = decodingtest::heapInUse();
			growth = std::max(growth, heap > atOpen ? heap - atOpen : 0);
			av_frame_unref(frame.get());
		}
	}
	return growth;
}

struct PagesCase {
	const char *name;
	int width, height;
	const char *pixelFormat;
	size_t pictureBytes; // luma and chroma of one picture
};

void PrintTo(const PagesCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingPicturePages : public testing::TestWithParam<PagesCase> {};

TEST_P(DecodingPicturePages, PicturesAreFfmpegsInReusedPagesOutsideTheHeap)
{
	const PagesCase &c = GetParam();
	const std::string args =
		decodingtest::x264Args(c.width, c.height, 40,
				       std::string("-pix_fmt ") + c.pixelFormat + " -vf format=" + c.pixelFormat +
					       ",setparams=colorspace=bt709");
	const Payloads units = decodingtest::h264AccessUnits(args);
	ASSERT_EQ(units.size(), 40u);
	const std::vector<uint32_t> reference =
		decodingtest::referenceLumaHashes(decodingtest::h264File(args), c.width, c.height, c.pixelFormat);
	ASSERT_EQ(reference.size(), 40u);

	CodecState state;
	ASSERT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
	ASSERT_NE(state.pictures, nullptr);
	const size_t heapAtOpen = decodingtest::heapInUse();
	size_t heapGrowth = 0, mappedAtHalf = 0;
	std::vector<uint32_t> hashes;
	for (size_t i = 0; i < units.size(); i++) {
		obs_source_frame2 frame{};
		EXPECT_EQ(decodeVideo(state, units[i].data(), units[i].size(), VIDEO_RANGE_DEFAULT, &frame,
				      [&] {
					      hashes.push_back(decodingtest::lumaHashOf(frame));
					      const size_t heap = decodingtest::heapInUse();
					      heapGrowth =
						      std::max(heapGrowth, heap > heapAtOpen ? heap - heapAtOpen : 0);
				      }),
			  DecodeResult::Ok);
		if (i == units.size() / 2)
			mappedAtHalf = state.pictures->mapped();
	}
	EXPECT_EQ(hashes, reference);
	// Each picture's planes are mappings; once the decoder holds as many
	// pictures as it needs, they are used again, not mapped afresh.
	EXPECT_GT(mappedAtHalf, 0u);
	EXPECT_EQ(state.pictures->mapped(), mappedAtHalf);
	// FFmpeg's own buffers put several pictures on the heap; here the heap
	// holds what the decoder needs besides its pictures.
	const size_t ffmpegsGrowth = heapGrowthWithFfmpegsBuffers(units);
	EXPECT_LE(heapGrowth + c.pictureBytes, ffmpegsGrowth)
		<< "the heap grew by " << heapGrowth << " bytes, with FFmpeg's own buffers by " << ffmpegsGrowth;
}

INSTANTIATE_TEST_SUITE_P(DecodingPictures, DecodingPicturePages,
			 testing::Values(PagesCase{"FullHd", 1920, 1080, "yuv420p", 1920 * 1080 * 3 / 2},
					 PagesCase{"OddSize", 642, 362, "yuv420p", 642 * 362 * 3 / 2},
					 PagesCase{"TenBit", 640, 360, "yuv420p10le", 640 * 360 * 3},
					 PagesCase{"FullChroma", 640, 360, "yuv444p", 640 * 360 * 3}),
			 [](const testing::TestParamInfo<PagesCase> &info) { return info.param.name; });

TEST(DecodingPicturePagesChange, ANewSizeGetsNewPagesAndItsPicturesStayExact)
{
	// One open decoder given a small stream, then a large one: the layout
	// of the first is given up, the second's pictures are right.
	const std::string smallArgs = decodingtest::x264Args(320, 240, 6);
	const std::string largeArgs = decodingtest::x264Args(1280, 720, 6);
	const Payloads small = decodingtest::h264AccessUnits(smallArgs);
	const Payloads large = decodingtest::h264AccessUnits(largeArgs);
	std::vector<uint32_t> reference =
		decodingtest::referenceLumaHashes(decodingtest::h264File(smallArgs), 320, 240);
	const std::vector<uint32_t> largeReference =
		decodingtest::referenceLumaHashes(decodingtest::h264File(largeArgs), 1280, 720);
	reference.insert(reference.end(), largeReference.begin(), largeReference.end());
	ASSERT_EQ(reference.size(), 12u);

	CodecState state;
	ASSERT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
	std::vector<uint32_t> hashes;
	size_t mappedForSmall = 0;
	for (const Payloads *units : {&small, &large}) {
		for (const auto &unit : *units) {
			obs_source_frame2 frame{};
			EXPECT_EQ(decodeVideo(state, unit.data(), unit.size(), VIDEO_RANGE_DEFAULT, &frame,
					      [&] { hashes.push_back(decodingtest::lumaHashOf(frame)); }),
				  DecodeResult::Ok);
		}
		if (units == &small)
			mappedForSmall = state.pictures->mapped();
	}
	EXPECT_EQ(hashes, reference);
	EXPECT_GT(state.pictures->mapped(), mappedForSmall);
}

} // namespace
