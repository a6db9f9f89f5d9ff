// SPDX-License-Identifier: GPL-2.0-or-later
#include "phase_plan.hpp"

#include <random>

namespace soak {

// Draws the calms once from the seed, with storms as the time between them, and then answers
// whether a moment lies in a calm and when that calm ends.
PhasePlan::PhasePlan(Clock::time_point start, const Options &options)
{
	if (options.calm.high <= Ms(0))
		return;
	std::mt19937_64 rng(streamSeed(options.seed, 3));
	auto draw = [&](const Range &r) {
		return Ms(std::uniform_int_distribution<int64_t>(r.low.count(), r.high.count())(rng));
	};
	const auto end = start + options.duration;
	// With storms of 30 s and calms of 15 s, calms run 30-45 s, 75-90 s and so on.
	for (auto t = start + draw(options.storm); t < end; t += draw(options.storm)) {
		const auto to = t + draw(options.calm);
		phases.push_back({t, to});
		t = to;
	}
}

bool PhasePlan::calmAt(Clock::time_point t) const
{
	for (const Calm &c : phases)
		if (t >= c.from && t < c.to)
			return true;
	return false;
}

Clock::time_point PhasePlan::calmEnd(Clock::time_point t) const
{
	for (const Calm &c : phases)
		if (t >= c.from && t < c.to)
			return c.to;
	return t;
}

} // namespace soak
