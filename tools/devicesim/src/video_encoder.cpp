// SPDX-License-Identifier: GPL-2.0-or-later
#include "devicesim/video_encoder.hpp"

#include "devicesim/test_pattern.hpp"

#include <algorithm>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace devicesim {

namespace {

// Fills the frame from the pattern drawn in I420: luma as it is, each chroma
// sample repeated over the frame's finer chroma grid; 10-bit samples scaled.
void convertPattern(const uint8_t *pattern, int width, int height, AVFrame *frame)
{
	const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
	// The descriptor's bit depth decides both the sample size and the scaling: 8 bits give a shift
	// of 0 and one byte per sample, 10 bits give a shift of 2 and two bytes, so luma 235 becomes
	// 940.
	const bool wide = descriptor->comp[0].depth > 8;
	const int shift = descriptor->comp[0].depth - 8;
	const int chromaWidth = (width + 1) / 2;
	const uint8_t *planes[3] = {pattern, pattern + size_t(width) * height,
				    pattern + size_t(width) * height + size_t(chromaWidth) * ((height + 1) / 2)};
	for (int plane = 0; plane < 3; plane++) {
		const int sx = plane == 0 ? 0 : descriptor->log2_chroma_w;
		const int sy = plane == 0 ? 0 : descriptor->log2_chroma_h;
		// Negating before and after the shift rounds up, so an odd size keeps its last chroma
		// column: width 5 with sx 1 gives 3, where a plain shift would give 2.
		const int planeWidth = -((-width) >> sx), planeHeight = -((-height) >> sy);
		for (int y = 0; y < planeHeight; y++) {
			// Position in the I420 plane of this row's and column's sample.
			const int sourceY = plane == 0 ? y : (y << sy) / 2;
			const int sourceStride = plane == 0 ? width : chromaWidth;
			const uint8_t *source = planes[plane] + size_t(sourceY) * sourceStride;
			uint8_t *row = frame->data[plane] + size_t(y) * frame->linesize[plane];
			for (int x = 0; x < planeWidth; x++) {
				// For 4:4:4 sx is 0, so columns 0 and 1 both read chroma sample 0; for 4:2:0 sx is
				// 1 and x maps to itself.
				const uint8_t value = source[plane == 0 ? x : (x << sx) / 2];
				if (wide)
					reinterpret_cast<uint16_t *>(row)[x] = uint16_t(value << shift);
				else
					row[x] = value;
			}
		}
	}
}

} // namespace

// context is assigned last, once the codec is open and the frame has buffers; encode() tests it
// before touching either.
VideoEncoder::VideoEncoder(int width, int height, int fps, int bitrateKbps, int keyint, PatternStyle style,
			   const char *pixelFormat)
	: w(width), h(height), style(style)
{
	const AVPixelFormat format = av_get_pix_fmt(pixelFormat);
	const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
	if (!codec || format == AV_PIX_FMT_NONE)
		return;
	AVCodecContext *c = avcodec_alloc_context3(codec);
	c->width = width;
	c->height = height;
	// One tick is one frame, which lets encode() count pts up by one.
	c->time_base = AVRational{1, fps};
	c->framerate = AVRational{fps, 1};
	c->pix_fmt = format;
	c->bit_rate = static_cast<int64_t>(bitrateKbps) * 1000;
	c->rc_max_rate = c->bit_rate;
	// The rate buffer holds one second of stream: 4000 kbps gives 4,000,000 bits.
	c->rc_buffer_size = static_cast<int>(c->bit_rate);
	c->gop_size = keyint;
	c->keyint_min = keyint;
	// B-frames would make the encoder hold frames back for reordering, but encode() expects a
	// packet right after each send.
	c->max_b_frames = 0;
	c->color_range = AVCOL_RANGE_MPEG;
	c->colorspace = AVCOL_SPC_BT709;
	c->color_primaries = AVCOL_PRI_BT709;
	c->color_trc = AVCOL_TRC_BT709;
	// Without AV_CODEC_FLAG_GLOBAL_HEADER libx264 repeats SPS and PPS before
	// every keyframe, which is what the stream needs.
	c->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
	// The private options have to be set before avcodec_open2, which reads them.
	av_opt_set(c->priv_data, "preset", "ultrafast", 0);
	av_opt_set(c->priv_data, "tune", "zerolatency", 0);
	// With scene cuts off, keyframes follow gop_size alone: keyint 30 puts them at frames 0, 30
	// and 60.
	av_opt_set(c->priv_data, "x264-params", "scenecut=0:aud=0", 0);
	if (avcodec_open2(c, codec, nullptr) < 0) {
		avcodec_free_context(&c);
		return;
	}
	frame = av_frame_alloc();
	frame->format = format;
	frame->width = width;
	frame->height = height;
	frame->color_range = AVCOL_RANGE_MPEG;
	frame->colorspace = AVCOL_SPC_BT709;
	frame->color_primaries = AVCOL_PRI_BT709;
	frame->color_trc = AVCOL_TRC_BT709;
	// The buffer sizes are worked out from the format, width and height set above, so those must
	// come first.
	if (av_frame_get_buffer(frame, 0) < 0) {
		av_frame_free(&frame);
		avcodec_free_context(&c);
		return;
	}
	packet = av_packet_alloc();
	context = c;
}

VideoEncoder::~VideoEncoder()
{
	av_packet_free(&packet);
	av_frame_free(&frame);
	avcodec_free_context(&context);
}

// Draws, sends and receives one frame. frameNumber only selects the picture; the timestamp comes
// from pts. An empty result means failure and leaves lastKeyframe unchanged.
std::vector<uint8_t> VideoEncoder::encode(uint32_t frameNumber)
{
	if (!context)
		return {};
	// The encoder may still hold a reference to the buffers sent last time; this gives the frame
	// its own before they are drawn over.
	if (av_frame_make_writable(frame) < 0)
		return {};
	if (frame->format == AV_PIX_FMT_YUV420P) {
		drawTestPattern(frameNumber, w, h, frame->data[0], frame->linesize[0], frame->data[1],
				frame->linesize[1], frame->data[2], frame->linesize[2], style);
	} else {
		const int chromaWidth = (w + 1) / 2, chromaHeight = (h + 1) / 2;
		pattern.resize(size_t(w) * h + 2 * size_t(chromaWidth) * chromaHeight);
		uint8_t *u = pattern.data() + size_t(w) * h;
		uint8_t *v = u + size_t(chromaWidth) * chromaHeight;
		drawTestPattern(frameNumber, w, h, pattern.data(), w, u, chromaWidth, v, chromaWidth, style);
		convertPattern(pattern.data(), w, h, frame);
	}
	frame->pts = pts++;
	if (avcodec_send_frame(context, frame) < 0)
		return {};
	// Zero latency: every frame sent gives its packet at once.
	if (avcodec_receive_packet(context, packet) < 0)
		return {};
	// The bytes are copied out before av_packet_unref drops the packet's data.
	std::vector<uint8_t> out(packet->data, packet->data + packet->size);
	lastKeyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
	av_packet_unref(packet);
	return out;
}

} // namespace devicesim
