#include "status/fps_meter.hpp"

namespace status {

FpsMeter::FpsMeter(std::chrono::milliseconds window_) : window(window_) {}

void FpsMeter::sample(Clock::time_point t, uint64_t frames)
{
	if (!samples.empty() && (frames < samples.back().frames || t < samples.back().time))
		samples.clear();
	samples.push_back({t, frames});
	// Keep one sample at or before the window's start, so the rate covers the whole window.
	while (samples.size() > 2 && samples[1].time <= t - window)
		samples.pop_front();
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

void FpsMeter::reset()
{
	samples.clear();
}

} // namespace status
