// SPDX-License-Identifier: GPL-2.0-or-later
// The onsets of the simulator's sync marks as the A/V sync meter finds them:
// through the real AAC encoder and decoder every whole second comes out at
// the same distance from its due time, and the detector counts each burst
// once, wherever it falls in the blocks.

#include "avsync/mark_detector.hpp"
#include "devicesim/tone_encoder.hpp"
#include "sound_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kSecondNs = 1'000'000'000;

uint64_t sampleNs(uint64_t sample)
{
	return sample * kSecondNs / kRate;
}

TEST(SyncMarks, EveryWholeSecondAtTheSameDistanceThroughAac)
{
	devicesim::ToneEncoder encoder(1000.0, static_cast<int>(kRate), 2, true);
	ASSERT_TRUE(encoder.ok());
	devicesimtest::SoundDecoder decoder;
	const int frames = static_cast<int>(4.5 * kRate / encoder.samplesPerFrame());
	for (int i = 0; i < frames; i++)
		ASSERT_TRUE(decoder.decode(encoder.next()));
	const std::vector<float> &samples = decoder.samples();

	avsync::MarkDetector detector(kRate);
	std::vector<uint64_t> onsets;
	for (size_t at = 0; at + 1024 <= samples.size(); at += 1024) {
		auto found = detector.feed(samples.data() + at, 1024, sampleNs(at));
		onsets.insert(onsets.end(), found.begin(), found.end());
	}
	// Second 0 follows too little silence (the encoder's priming) to count.
	ASSERT_EQ(onsets.size(), 4u);
	const int64_t delay = static_cast<int64_t>(onsets[0]) - static_cast<int64_t>(kSecondNs);
	EXPECT_GE(delay, 0);
	EXPECT_LT(delay, 50'000'000) << "the encoder's delay is 1024 samples (21 ms)";
	for (size_t k = 1; k < onsets.size(); k++)
		EXPECT_NEAR(static_cast<double>(onsets[k]) - static_cast<double>((k + 1) * kSecondNs),
			    static_cast<double>(delay), 200'000.0)
			<< "second " << k + 1;
}

// A signal of silence with 1 kHz bursts: {start sample, length in samples}.
std::vector<float> bursts(size_t total, const std::vector<std::pair<size_t, size_t>> &at)
{
	std::vector<float> s(total, 0.0f);
	for (auto [start, length] : at)
		for (size_t i = 0; i < length && start + i < total; i++)
			s[start + i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate));
	return s;
}

TEST(SyncMarks, DetectorCountsEachBurstOnceWhereverItFalls)
{
	struct Case {
		const char *what;
		std::vector<std::pair<size_t, size_t>> bursts;
		size_t block;
		std::vector<size_t> onsetSamples; // the first sample above the threshold is a few past the start
	};
	const std::vector<Case> cases = {
		{"one burst in the middle of a block", {{24000 + 500, 2400}}, 1024, {24500}},
		{"bursts a second apart, block edges anywhere",
		 {{24000, 2400}, {72000, 2400}, {120000, 2400}},
		 1000,
		 {24000, 72000, 120000}},
		{"a rise 100 ms after a burst is the same mark", {{24000, 2400}, {24000 + 7200, 480}}, 1024, {24000}},
		{"before 300 ms of silence nothing counts", {{4800, 2400}, {60000, 2400}}, 512, {60000}},
		{"one sample per block", {{24000, 2400}}, 1, {24000}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::vector<float> signal = bursts(150000, c.bursts);
		avsync::MarkDetector detector(kRate);
		std::vector<uint64_t> onsets;
		const uint64_t base = 5 * kSecondNs;
		for (size_t at = 0; at < signal.size(); at += c.block) {
			const size_t n = std::min(c.block, signal.size() - at);
			auto found = detector.feed(signal.data() + at, static_cast<uint32_t>(n), base + sampleNs(at));
			onsets.insert(onsets.end(), found.begin(), found.end());
		}
		ASSERT_EQ(onsets.size(), c.onsetSamples.size());
		for (size_t i = 0; i < onsets.size(); i++) {
			// 0.2 of 0.5 is crossed within a tenth of the first period.
			const double late = static_cast<double>(onsets[i] - base - sampleNs(c.onsetSamples[i]));
			EXPECT_GE(late, 0.0);
			EXPECT_LT(late, 100'000.0);
		}
	}
}

} // namespace
