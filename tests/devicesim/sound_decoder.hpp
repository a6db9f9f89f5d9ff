// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;

namespace devicesimtest {

// The real libavcodec AAC decoder, fed with one ADTS frame at a time and no
// extradata, as the plug-in feeds it. Keeps the first channel's samples.
class SoundDecoder {
public:
	SoundDecoder();
	~SoundDecoder();
	SoundDecoder(const SoundDecoder &) = delete;
	SoundDecoder &operator=(const SoundDecoder &) = delete;

	bool decode(const std::vector<uint8_t> &adtsFrame);
	const std::vector<float> &samples() const { return firstChannel; }
	int sampleRate() const { return rate; }
	int channels() const { return channelCount; }

private:
	AVCodecContext *context = nullptr; // owned
	std::vector<float> firstChannel;
	int rate = 0;
	int channelCount = 0;
};

// The frequency of a sine in samples, from its rising zero crossings
// (interpolated between samples).
double estimateFrequency(const std::vector<float> &samples, int sampleRate);

} // namespace devicesimtest
