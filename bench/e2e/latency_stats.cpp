// SPDX-License-Identifier: GPL-2.0-or-later
#include "latency_stats.hpp"

#include <algorithm>
#include <cmath>

namespace e2e {

// Takes the sample by value, so sorting leaves the caller's order alone; an empty one gives all
// zeros.
LatencyStats LatencyStats::of(std::vector<double> sample)
{
	LatencyStats stats;
	stats.count = sample.size();
	if (sample.empty())
		return stats;
	std::sort(sample.begin(), sample.end());
	// Five values at 0.50: ceil(2.5) is 3, so the third smallest, index 2.
	auto rank = [&](double p) {
		const size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(sample.size())));
		return sample[std::clamp<size_t>(k, 1, sample.size()) - 1];
	};
	stats.p50 = rank(0.50);
	stats.p90 = rank(0.90);
	stats.p99 = rank(0.99);
	stats.max = sample.back();
	return stats;
}

} // namespace e2e
