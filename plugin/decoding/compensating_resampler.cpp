// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/compensating_resampler.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

// The compensation is set anew for every block over this many seconds of
// output, so it never runs out; it also sets its resolution (1/480000 at
// 48 kHz, about 2 ppm).
constexpr int kCompensationSeconds = 10;
// Silence that the resampler starts with: more than its filter's delay, so
// that the first block gives all its samples.
constexpr int kPrimingFrames = 64;

} // namespace

void CompensatingResampler::reset()
{
	context.reset();
	av_channel_layout_uninit(&layout);
	format = -1;
	sampleRate = 0;
	planeCount = 0;
	bytesPerFrame = 0;
	outputFrames = 0;
}

bool CompensatingResampler::takes(const AVFrame &frame) const
{
	return context && frame.format == format && frame.sample_rate == sampleRate &&
	       av_channel_layout_compare(&frame.ch_layout, &layout) == 0;
}

bool CompensatingResampler::growPlanes(int frames)
{
	if (frames < 0 || frames > INT_MAX / std::max(bytesPerFrame, 1))
		return false;
	const size_t size = size_t(frames) * size_t(bytesPerFrame);
	for (int i = 0; i < planeCount; i++)
		if (planes[size_t(i)].size() < size)
			planes[size_t(i)].resize(size);
	return true;
}

bool CompensatingResampler::setUp(const AVFrame &frame)
{
	reset();
	const AVSampleFormat sampleFormat = static_cast<AVSampleFormat>(frame.format);
	const int channels = frame.ch_layout.nb_channels;
	const int bytes = av_get_bytes_per_sample(sampleFormat);
	const bool planar = av_sample_fmt_is_planar(sampleFormat);
	if (channels <= 0 || bytes <= 0 || frame.sample_rate <= 0 || (planar && channels > kMaxPlanes))
		return false;

	if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) {
		reset();
		return false;
	}
	SwrContext *allocated = nullptr;
	if (swr_alloc_set_opts2(&allocated, &layout, sampleFormat, frame.sample_rate, &layout, sampleFormat,
				frame.sample_rate, 0, nullptr) < 0) {
		reset();
		return false;
	}
	context.reset(allocated);
	// With the same rate in and out libswresample would only copy; the
	// compensation makes it resample.
	if (swr_init(context.get()) < 0 ||
	    swr_set_compensation(context.get(), 0, kCompensationSeconds * frame.sample_rate) < 0) {
		reset();
		return false;
	}
	format = frame.format;
	sampleRate = frame.sample_rate;
	planeCount = planar ? channels : 1;
	bytesPerFrame = planar ? bytes : bytes * channels;

	// The filter's delay, filled with silence.
	std::vector<uint8_t> silence(size_t(kPrimingFrames) * size_t(bytesPerFrame), 0);
	std::array<const uint8_t *, kMaxPlanes> in{};
	std::array<uint8_t *, kMaxPlanes> out{};
	if (!growPlanes(kPrimingFrames)) {
		reset();
		return false;
	}
	for (int i = 0; i < planeCount; i++) {
		in[size_t(i)] = silence.data();
		out[size_t(i)] = planes[size_t(i)].data();
	}
	if (swr_convert(context.get(), out.data(), kPrimingFrames, in.data(), kPrimingFrames) < 0) {
		reset();
		return false;
	}
	return true;
}

bool CompensatingResampler::process(const AVFrame &frame, double correction)
{
	outputFrames = 0;
	if (!takes(frame) && !setUp(frame))
		return false;
	const int distance = kCompensationSeconds * sampleRate;
	const double delta = std::clamp(correction, -0.5, 0.5) * distance;
	if (swr_set_compensation(context.get(), int(std::lround(delta)), distance) < 0) {
		reset();
		return false;
	}
	const int room = swr_get_out_samples(context.get(), frame.nb_samples);
	if (room < 0 || !growPlanes(room)) {
		reset();
		return false;
	}
	std::array<const uint8_t *, kMaxPlanes> in{};
	std::array<uint8_t *, kMaxPlanes> out{};
	for (int i = 0; i < planeCount; i++) {
		in[size_t(i)] = frame.extended_data[i];
		out[size_t(i)] = planes[size_t(i)].data();
	}
	const int converted = swr_convert(context.get(), out.data(), room, in.data(), frame.nb_samples);
	if (converted < 0) {
		reset();
		return false;
	}
	outputFrames = uint32_t(converted);
	return true;
}
