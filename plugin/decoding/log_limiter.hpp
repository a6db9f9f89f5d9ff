// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

// Keeps a line that a failing stream would repeat for every packet to one
// line a minute: the first goes out at once, later ones only once a minute
// has passed since the last that went out.
class LogLimiter {
public:
	static constexpr uint64_t kPeriodNs = 60'000'000'000;

	// Whether the line may be written now (host clock, in ns).
	bool allow(uint64_t nowNs);

private:
	bool written = false;
	uint64_t lastNs = 0;
};
