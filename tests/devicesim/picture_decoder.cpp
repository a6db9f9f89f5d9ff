// SPDX-License-Identifier: GPL-2.0-or-later
#include "picture_decoder.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace devicesimtest {

// Turns H.264 access units into tightly packed 4:2:0 pictures and reads frame numbers and colours
// back from them. The constructor opens the codec context, decode() copies the planes of each
// finished frame out of libavcodec's buffers, and the Picture methods work on those copies alone,
// so a picture stays usable after its decoder is gone. If opening fails, the context is null and
// decode() returns no pictures without counting an error.
std::optional<uint32_t> Picture::frameNumber() const
{
	return devicesim::readFrameNumber(y.data(), width, width, height);
}

devicesim::Rgb Picture::rgbAt(int x, int yPos) const
{
	// Limited range puts black at luma 16 and neutral chroma at 128: Y 235 with Cb and Cr 128
	// gives 1.164384 * 219 = 255 in all three channels.
	double yy = y[static_cast<size_t>(yPos * width + x)] - 16.0;
	int cw = (width + 1) / 2;
	double cb = u[static_cast<size_t>((yPos / 2) * cw + x / 2)] - 128.0;
	double cr = v[static_cast<size_t>((yPos / 2) * cw + x / 2)] - 128.0;
	double r = 1.164384 * yy + 1.792741 * cr;
	double g = 1.164384 * yy - 0.213249 * cb - 0.532909 * cr;
	double b = 1.164384 * yy + 2.112402 * cb;
	auto c = [](double v) {
		return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
	};
	return {c(r), c(g), c(b)};
}

PictureDecoder::PictureDecoder()
{
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
	context = avcodec_alloc_context3(codec);
	context->thread_count = 1;
	if (avcodec_open2(context, codec, nullptr) < 0)
		avcodec_free_context(&context);
}

PictureDecoder::~PictureDecoder()
{
	avcodec_free_context(&context);
}

std::vector<Picture> PictureDecoder::decode(const std::vector<uint8_t> &accessUnit)
{
	std::vector<Picture> out;
	if (!context)
		return out;
	AVPacket *packet = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	if (av_new_packet(packet, static_cast<int>(accessUnit.size())) == 0) {
		std::memcpy(packet->data, accessUnit.data(), accessUnit.size());
		if (avcodec_send_packet(context, packet) < 0)
			failures++;
		while (avcodec_receive_frame(context, frame) == 0) {
			Picture p;
			p.width = frame->width;
			p.height = frame->height;
			p.fullRange = frame->color_range == AVCOL_RANGE_JPEG;
			p.colourSpace = frame->colorspace;
			auto copy = [](std::vector<uint8_t> &dst, const uint8_t *src, int stride, int w, int h) {
				dst.resize(static_cast<size_t>(w * h));
				// Rows are copied one by one because the frame's stride can be larger than the
				// plane's width.
				for (int r = 0; r < h; r++)
					std::memcpy(&dst[static_cast<size_t>(r * w)], src + r * stride,
						    static_cast<size_t>(w));
			};
			int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
			copy(p.y, frame->data[0], frame->linesize[0], p.width, p.height);
			copy(p.u, frame->data[1], frame->linesize[1], cw, ch);
			copy(p.v, frame->data[2], frame->linesize[2], cw, ch);
			out.push_back(std::move(p));
			av_frame_unref(frame);
		}
	}
	av_frame_free(&frame);
	av_packet_free(&packet);
	return out;
}

} // namespace devicesimtest
