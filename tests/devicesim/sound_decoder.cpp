// SPDX-License-Identifier: GPL-2.0-or-later
#include "sound_decoder.hpp"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace devicesimtest {

// Decodes ADTS frames to float samples, gathers those of the first channel across calls, and
// estimates the frequency of the tone in them. Each decode() call feeds one frame to the context
// opened here and appends what the codec returns. If opening fails, the context is null and
// decode() returns false.
SoundDecoder::SoundDecoder()
{
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
	context = avcodec_alloc_context3(codec);
	if (avcodec_open2(context, codec, nullptr) < 0)
		avcodec_free_context(&context);
}

SoundDecoder::~SoundDecoder()
{
	avcodec_free_context(&context);
}

bool SoundDecoder::decode(const std::vector<uint8_t> &adtsFrame)
{
	if (!context)
		return false;
	AVPacket *packet = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	bool ok = av_new_packet(packet, static_cast<int>(adtsFrame.size())) == 0;
	if (ok) {
		std::memcpy(packet->data, adtsFrame.data(), adtsFrame.size());
		ok = avcodec_send_packet(context, packet) == 0;
	}
	while (ok && avcodec_receive_frame(context, frame) == 0) {
		rate = frame->sample_rate;
		channelCount = frame->ch_layout.nb_channels;
		// FLTP is planar, so plane 0 holds the first channel alone; other formats fail the call.
		if (frame->format == AV_SAMPLE_FMT_FLTP) {
			const float *s = reinterpret_cast<const float *>(frame->extended_data[0]);
			firstChannel.insert(firstChannel.end(), s, s + frame->nb_samples);
		} else {
			ok = false;
		}
		av_frame_unref(frame);
	}
	av_frame_free(&frame);
	av_packet_free(&packet);
	return ok;
}

double estimateFrequency(const std::vector<float> &samples, int sampleRate)
{
	double first = -1, lastCrossing = -1;
	int crossings = 0;
	for (size_t i = 1; i < samples.size(); i++) {
		if (samples[i - 1] < 0 && samples[i] >= 0) {
			// Linear interpolation: -0.25 at index 4 and 0.75 at index 5 put the crossing at 4.25.
			double t = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
			if (first < 0)
				first = t;
			lastCrossing = t;
			crossings++;
		}
	}
	if (crossings < 2)
		return 0;
	// Crossings enclose one period fewer than their count: 11 of them over 480 samples at 48000 Hz
	// give 10 * 48000 / 480 = 1000 Hz.
	return (crossings - 1) * sampleRate / (lastCrossing - first);
}

} // namespace devicesimtest
