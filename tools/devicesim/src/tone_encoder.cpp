// SPDX-License-Identifier: GPL-2.0-or-later
#include "devicesim/tone_encoder.hpp"

#include "devicesim/elementary_stream.hpp"

#include <cmath>
#include <numbers>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace devicesim {

// Produces a sine tone as AAC frames, each prefixed with an ADTS header. The constructor opens the
// encoder and allocates one reusable input frame, and stores the context only after those steps
// succeed, so next() takes a null context as failed setup and returns an empty vector. next() asks
// for a finished packet first and synthesizes more input only when the encoder wants it, with
// samplesFed carrying the position from call to call.
ToneEncoder::ToneEncoder(double hz, int sampleRate, int channels, bool marks)
	: hz(hz), rate(sampleRate), marks(marks), channelCount(channels)
{
	const AVCodec *codec = avcodec_find_encoder_by_name("aac");
	if (!codec)
		return;
	AVCodecContext *c = avcodec_alloc_context3(codec);
	c->sample_fmt = AV_SAMPLE_FMT_FLTP;
	c->sample_rate = sampleRate;
	av_channel_layout_default(&c->ch_layout, channels);
	c->bit_rate = 64000 * channels;
	c->time_base = AVRational{1, sampleRate};
	if (avcodec_open2(c, codec, nullptr) < 0) {
		avcodec_free_context(&c);
		return;
	}
	frameSize = c->frame_size > 0 ? c->frame_size : 1024;
	frame = av_frame_alloc();
	frame->format = AV_SAMPLE_FMT_FLTP;
	frame->nb_samples = frameSize;
	frame->sample_rate = sampleRate;
	av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
	if (av_frame_get_buffer(frame, 0) < 0) {
		av_frame_free(&frame);
		avcodec_free_context(&c);
		return;
	}
	packet = av_packet_alloc();
	context = c;
}

ToneEncoder::~ToneEncoder()
{
	av_packet_free(&packet);
	av_frame_free(&frame);
	avcodec_free_context(&context);
}

std::vector<uint8_t> ToneEncoder::next()
{
	if (!context)
		return {};
	// The encoder holds back its first frames (priming); feed it until one
	// comes out.
	for (int attempt = 0; attempt < 8; attempt++) {
		int r = avcodec_receive_packet(context, packet);
		if (r == 0) {
			std::vector<uint8_t> out =
				makeAdtsHeader(static_cast<size_t>(packet->size), rate, channelCount);
			out.insert(out.end(), packet->data, packet->data + packet->size);
			av_packet_unref(packet);
			return out;
		}
		// EAGAIN means the encoder needs more input; any other error ends the call with an empty
		// result.
		if (r != AVERROR(EAGAIN))
			return {};
		// The encoder may still hold a reference to the previous samples, so they must not be
		// overwritten in place.
		if (av_frame_make_writable(frame) < 0)
			return {};
		for (int i = 0; i < frameSize; i++) {
			// Counting from the running total keeps the sine's phase continuous across frame
			// boundaries.
			const int64_t n = samplesFed + i;
			const double t = static_cast<double>(n) / rate;
			float s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * t));
			// Marks leave a beep in the first twentieth of each second: at 48000 Hz, samples 0 to
			// 2399 sound and the rest are silent.
			if (marks && n % rate >= rate / 20)
				s = 0.0f;
			for (int ch = 0; ch < channelCount; ch++)
				reinterpret_cast<float *>(frame->extended_data[ch])[i] = s;
		}
		frame->pts = samplesFed;
		samplesFed += frameSize;
		if (avcodec_send_frame(context, frame) < 0)
			return {};
	}
	return {};
}

} // namespace devicesim
