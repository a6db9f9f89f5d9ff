// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <vector>

namespace e2e {

// Nearest-rank percentiles of a sample, in its own unit.
struct LatencyStats {
	size_t count = 0;
	double p50 = 0, p90 = 0, p99 = 0, max = 0;

	static LatencyStats of(std::vector<double> sample);
};

} // namespace e2e
