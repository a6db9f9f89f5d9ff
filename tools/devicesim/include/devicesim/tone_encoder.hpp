// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace devicesim {

// Encodes a continuous sine tone with FFmpeg's native AAC encoder (AAC LC,
// float planar input): one ADTS frame (7-byte header + raw frame) of
// samplesPerFrame() samples per call. marks: only the first 50 ms of every
// second sound (sync marks). Not thread-safe; one owner.
class ToneEncoder {
public:
	ToneEncoder(double hz, int sampleRate, int channels, bool marks = false);
	~ToneEncoder();
	ToneEncoder(const ToneEncoder &) = delete;
	ToneEncoder &operator=(const ToneEncoder &) = delete;

	bool ok() const { return context != nullptr; }

	// The next ADTS frame; empty on failure.
	std::vector<uint8_t> next();

	int samplesPerFrame() const { return frameSize; }
	int sampleRate() const { return rate; }
	int channels() const { return channelCount; }

private:
	double hz;
	int rate;
	bool marks;
	int channelCount;
	int frameSize = 1024;
	int64_t samplesFed = 0;
	AVCodecContext *context = nullptr; // owned; freed by the destructor
	AVFrame *frame = nullptr;          // owned
	AVPacket *packet = nullptr;        // owned
};

} // namespace devicesim
