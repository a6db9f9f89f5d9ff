// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/tone_reading.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport {

namespace {

// Measures the pitch, peak and level of a tone over the packets in which it never drops out. Each
// packet is checked in stretches of one period, and those that pass give a pitch of their own and
// add to the shared sums.
bool holdsTone(const std::vector<float> &samples, size_t period, float minLevel)
{
	if (samples.size() < 2 * period)
		return false;
	// A remainder shorter than a period is not checked, as it may miss the tone's peak.
	for (size_t at = 0; at + period <= samples.size(); at += period) {
		float peak = 0;
		for (size_t i = at; i < at + period; ++i)
			peak = std::max(peak, std::abs(samples[i]));
		if (peak < minLevel)
			return false;
	}
	return true;
}

double packetPitch(const std::vector<float> &samples, double sampleRate)
{
	std::vector<double> crossings;
	for (size_t i = 1; i < samples.size(); ++i)
		if (samples[i - 1] < 0 && samples[i] >= 0)
			crossings.push_back(double(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
	if (crossings.size() < 2)
		return 0;
	// Rising crossings at 10, 58 and 106 span two periods in 96 samples: at 48000 Hz that is 1000
	// Hz.
	return sampleRate * double(crossings.size() - 1) / (crossings.back() - crossings.front());
}

} // namespace

ToneReading readTone(const std::vector<std::vector<float>> &packets, double sampleRate, double expectedHz,
		     float minLevel)
{
	// Rounded up so that a stretch covers a full period: 48000 / 440 is 109.09, giving 110.
	const size_t period = size_t(std::ceil(sampleRate / expectedHz));
	ToneReading reading;
	std::vector<double> pitches;
	double energy = 0;
	for (const std::vector<float> &samples : packets) {
		if (!holdsTone(samples, period, minLevel))
			continue;
		reading.packets++;
		reading.samples += samples.size();
		pitches.push_back(packetPitch(samples, sampleRate));
		for (float sample : samples) {
			reading.peak = std::max(reading.peak, std::abs(sample));
			energy += double(sample) * sample;
		}
	}
	if (pitches.empty())
		return reading;
	// Puts only the middle element in its sorted place; for an even count that is the upper of the
	// two.
	std::nth_element(pitches.begin(), pitches.begin() + long(pitches.size() / 2), pitches.end());
	reading.hz = pitches[pitches.size() / 2];
	reading.rms = std::sqrt(energy / double(reading.samples));
	return reading;
}

} // namespace testsupport
