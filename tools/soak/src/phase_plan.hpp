// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The run's storms and calms, drawn from the seed at the start: faults and
// source actions come during storms; a calm has no new fault and no source
// action but one at its start that puts a device on the program, which must
// then come back by itself. Immutable once made, so any thread may ask.

#include "options.hpp"

#include <vector>

namespace soak {

class PhasePlan {
public:
	// For a run from start of the given length; a calm of length 0 makes one storm.
	PhasePlan(Clock::time_point start, const Options &options);

	bool calmAt(Clock::time_point t) const;
	Clock::time_point calmEnd(Clock::time_point t) const; // t itself when not in a calm
	size_t calms() const { return phases.size(); }

private:
	struct Calm {
		Clock::time_point from, to;
	};
	std::vector<Calm> phases;
};

} // namespace soak
