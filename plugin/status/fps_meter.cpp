// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/fps_meter.hpp"

#include <cmath>

namespace status {

// Keeps timed frame counts and derives a rate from the oldest and the newest of them. Each new
// sample drops what lies too far back, works out the rate again and then decides whether the shown
// whole number follows it.
FpsMeter::FpsMeter(std::chrono::milliseconds window_) : window(window_) {}

void FpsMeter::sample(Clock::time_point t, uint64_t frames)
{
	// The same reading again (nothing new since): the samples keep no
	// duplicates, so they stay within the window however long it lasts.
	if (!samples.empty() && samples.back().time == t && samples.back().frames == frames)
		return;
	if (!samples.empty() && (frames < samples.back().frames || t < samples.back().time))
		reset();
	samples.push_back({t, frames});
	// Keep one sample at or before the window's start, so the rate covers the whole window.
	while (samples.size() > 2 && samples[1].time <= t - window)
		samples.pop_front();
	updateShown(t, fps());
}

void FpsMeter::sampleRate(Clock::time_point t, double rate)
{
	updateShown(t, rate);
}

std::optional<double> FpsMeter::fps() const
{
	if (samples.size() < 2)
		return std::nullopt;
	const Sample &first = samples.front();
	const Sample &last = samples.back();
	const std::chrono::duration<double> span = last.time - first.time;
	if (span < window / 2)
		return std::nullopt;
	return static_cast<double>(last.frames - first.frames) / span.count();
}

void FpsMeter::updateShown(Clock::time_point t, std::optional<double> rate)
{
	if (!rate)
		return;
	const int rounded = static_cast<int>(std::lround(*rate));
	if (!shownFps || std::fabs(*rate - *shownFps) >= kJump) {
		shownFps = rounded;
		differentSince.reset();
	} else if (rounded == *shownFps) {
		differentSince.reset();
	} else if (!differentSince) {
		differentSince = t;
	} else if (t - *differentSince >= kSettle) {
		shownFps = rounded;
		differentSince.reset();
	}
}

void FpsMeter::reset()
{
	samples.clear();
	shownFps.reset();
	differentSince.reset();
}

} // namespace status
