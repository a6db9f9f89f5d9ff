// SPDX-License-Identifier: GPL-2.0-or-later
// The audio decoder's clock compensation on real sound: a 1 kHz tone in AAC
// made by the ffmpeg program, decoded by the real FFmpeg and resampled by
// the real libswresample, with arrival times of a device whose clock runs
// fast or slow. The samples handed over must follow the host-clock
// timestamps (libobs places sound by their count) and the tone must stay
// clean: no sample dropped or repeated, no filter restarted.
//
// The output seam (the decoder's outputFunction) is used because libobs
// gives no way to read back the exact samples a source handed over.

#include "decoding/ffmpeg_audio_decoder.hpp"
#include "decoding/queued_packet.hpp"
#include "media_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

namespace {

using decodingtest::Payloads;

constexpr double kToneHz = 1000;
constexpr double kRate = 48000;
constexpr uint64_t kSecond = 1'000'000'000;

struct Block {
	uint64_t timestamp;
	uint32_t frames;
	size_t firstSample; // index into samples
};

// What the decoder handed over: the left channel and each block's figures.
std::vector<float> samples;
std::vector<Block> blocks;

void record(obs_source_t *, const obs_source_audio *audio)
{
	ASSERT_EQ(audio->format, AUDIO_FORMAT_FLOAT_PLANAR);
	blocks.push_back({audio->timestamp, audio->frames, samples.size()});
	const auto *left = reinterpret_cast<const float *>(audio->data[0]);
	samples.insert(samples.end(), left, left + audio->frames);
}

const Payloads &tone()
{
	static const Payloads frames = decodingtest::adtsFrames(
		"-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=20 -ac 2 -c:a aac -b:a 192k");
	return frames;
}

struct SkewCase {
	const char *name;
	double skew; // the device's clock runs 1 + skew times as fast as the host's
};

void PrintTo(const SkewCase &c, std::ostream *out)
{
	*out << c.name;
}

class DecodingClockCompensation : public testing::TestWithParam<SkewCase> {};

TEST_P(DecodingClockCompensation, CountFollowsTheTimestampsAndTheToneStaysClean)
{
	const SkewCase &c = GetParam();
	const Payloads &frames = tone();
	ASSERT_GT(frames.size(), 900u);
	samples.clear();
	blocks.clear();

	FFMpegAudioDecoder decoder;
	decoder.source = reinterpret_cast<obs_source_t *>(&decoder); // never dereferenced by record
	decoder.outputFunction = record;
	const uint64_t t0 = 1'000 * kSecond;
	const double blockNs = 1024 * 1e9 / kRate / (1 + c.skew);
	for (size_t i = 0; i < frames.size(); i++)
		decoder.decodePacket(QueuedPacket{frames[i], 102, 0, t0 + uint64_t(double(i + 1) * blockNs)});
	ASSERT_GT(blocks.size(), 900u);

	// Where libobs's count puts each block against its timestamp: after the
	// first seconds (in which 0.3 % makes 9 ms) it is held. Uncorrected,
	// 0.3 % over 20 s would be 60 ms and still growing; libobs jumps at 70.
	size_t counted = 0;
	double worstMs = 0, at5sMs = 0, lastMs = 0;
	for (const Block &b : blocks) {
		const double placed = double(blocks.front().timestamp) + double(counted) * 1e9 / kRate;
		const double errorMs = (double(b.timestamp) - placed) / 1e6;
		worstMs = std::max(worstMs, std::abs(errorMs));
		if (b.timestamp - blocks.front().timestamp < 5 * kSecond)
			at5sMs = errorMs;
		lastMs = errorMs;
		counted += b.frames;
	}
	EXPECT_LT(worstMs, 20.0) << "the sample count strayed from the timestamps";
	EXPECT_LT(std::abs(lastMs - at5sMs), 4.0) << "the count drifted from the timestamps";

	// A pure tone obeys x[n] = 2 cos(w) x[n-1] - x[n-2]; what is left over
	// is the codec's noise, the resampler's and the small change of pitch
	// (under 1e-4 of the amplitude here). A sample dropped or repeated, or
	// a filter that starts again, leaves up to amplitude * w = 0.13 of it
	// at once.
	const double w = 2 * M_PI * kToneHz * (1 + c.skew) / kRate;
	float peak = 0;
	for (float s : samples)
		peak = std::max(peak, std::abs(s));
	ASSERT_GT(peak, 0.05f) << "no tone came out";
	double worstResidual = 0;
	size_t worstAt = 0;
	for (size_t n = blocks[4].firstSample; n + 4096 < samples.size(); n++) {
		const double residual = samples[n] - 2 * std::cos(w) * samples[n - 1] + samples[n - 2];
		if (std::abs(residual) > worstResidual) {
			worstResidual = std::abs(residual);
			worstAt = n;
		}
	}
	printf("count against timestamps: worst %.2f ms, at 5 s %.2f ms, last %.2f ms; residual of the tone: worst "
	       "%.5f of its amplitude\n",
	       worstMs, at5sMs, lastMs, worstResidual / peak);
	EXPECT_LT(worstResidual / peak, 0.02) << "a click at sample " << worstAt << " of " << samples.size();
}

INSTANTIATE_TEST_SUITE_P(Clocks, DecodingClockCompensation,
			 testing::Values(SkewCase{"TrueClock", 0}, SkewCase{"DeviceClockFast", 0.003},
					 SkewCase{"DeviceClockSlow", -0.003}),
			 [](const testing::TestParamInfo<SkewCase> &info) { return info.param.name; });

} // namespace
