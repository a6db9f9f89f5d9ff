#include "devicesim/video_encoder.hpp"

#include "devicesim/test_pattern.hpp"

#include <algorithm>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace devicesim {

VideoEncoder::VideoEncoder(int width, int height, int fps, int bitrateKbps, int keyint, PatternStyle style)
	: w(width), h(height), style(style)
{
	const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
	if (!codec)
		return;
	AVCodecContext *c = avcodec_alloc_context3(codec);
	c->width = width;
	c->height = height;
	c->time_base = AVRational{1, fps};
	c->framerate = AVRational{fps, 1};
	c->pix_fmt = AV_PIX_FMT_YUV420P;
	c->bit_rate = static_cast<int64_t>(bitrateKbps) * 1000;
	c->rc_max_rate = c->bit_rate;
	c->rc_buffer_size = static_cast<int>(c->bit_rate);
	c->gop_size = keyint;
	c->keyint_min = keyint;
	c->max_b_frames = 0;
	c->color_range = AVCOL_RANGE_MPEG;
	c->colorspace = AVCOL_SPC_BT709;
	c->color_primaries = AVCOL_PRI_BT709;
	c->color_trc = AVCOL_TRC_BT709;
	// Without AV_CODEC_FLAG_GLOBAL_HEADER libx264 repeats SPS and PPS before
	// every keyframe, which is what the stream needs.
	c->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
	av_opt_set(c->priv_data, "preset", "ultrafast", 0);
	av_opt_set(c->priv_data, "tune", "zerolatency", 0);
	av_opt_set(c->priv_data, "x264-params", "scenecut=0:aud=0", 0);
	if (avcodec_open2(c, codec, nullptr) < 0) {
		avcodec_free_context(&c);
		return;
	}
	frame = av_frame_alloc();
	frame->format = AV_PIX_FMT_YUV420P;
	frame->width = width;
	frame->height = height;
	frame->color_range = AVCOL_RANGE_MPEG;
	frame->colorspace = AVCOL_SPC_BT709;
	frame->color_primaries = AVCOL_PRI_BT709;
	frame->color_trc = AVCOL_TRC_BT709;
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

std::vector<uint8_t> VideoEncoder::encode(uint32_t frameNumber)
{
	if (!context)
		return {};
	if (av_frame_make_writable(frame) < 0)
		return {};
	drawTestPattern(frameNumber, w, h, frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
			frame->data[2], frame->linesize[2], style);
	frame->pts = pts++;
	if (avcodec_send_frame(context, frame) < 0)
		return {};
	// Zero latency: every frame sent gives its packet at once.
	if (avcodec_receive_packet(context, packet) < 0)
		return {};
	std::vector<uint8_t> out(packet->data, packet->data + packet->size);
	lastKeyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
	av_packet_unref(packet);
	return out;
}

} // namespace devicesim
