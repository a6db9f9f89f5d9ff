// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace status {

// Frames per second over the last seconds, from a running frame count read
// now and then (the caller samples; nothing here touches the frame path).
class FpsMeter {
public:
	using Clock = std::chrono::steady_clock;

	// window: how far back the rate is measured.
	explicit FpsMeter(std::chrono::milliseconds window = std::chrono::seconds(2));

	// The count at time t; samples come in time order. A count lower than
	// the one before (a counter that started again) starts the measurement
	// anew; the same reading again is ignored.
	void sample(Clock::time_point t, uint64_t frames);
	// A rate measured elsewhere, at time t, in place of counts: only the
	// shown number below follows it.
	void sampleRate(Clock::time_point t, double rate);
	// The rate over the samples within the window, once they span at least
	// half of it; none before.
	std::optional<double> fps() const;
	// The rate as a whole number to show: it follows a jump (kJump or more)
	// at once, and otherwise takes a new number only once that has held for
	// kSettle, so that a shown rate does not flicker between 29 and 30.
	std::optional<int> shown() const { return shownFps; }
	void reset();

	static constexpr double kJump = 1.5;
	static constexpr std::chrono::seconds kSettle{3};

private:
	struct Sample {
		Clock::time_point time;
		uint64_t frames;
	};

	void updateShown(Clock::time_point t, std::optional<double> rate);

	const std::chrono::milliseconds window;
	std::deque<Sample> samples; // oldest first; the oldest may lie just before the window
	std::optional<int> shownFps;
	std::optional<Clock::time_point> differentSince; // since when the rounded rate differs from the shown one
};

} // namespace status
