// SPDX-License-Identifier: GPL-2.0-or-later
#include "avsync/offset_summary.hpp"

#include <algorithm>

namespace avsync {

// Reduces the offsets from skipSeconds onward to edge means, drift, extremes, a least-squares
// slope and per-minute means. One pass gathers the sums, with time counted from the first kept
// offset, and a second counts the entries of each minute. The input must ascend by second, since
// its first and last kept entries bound the span.
OffsetSummary summarize(const std::vector<SyncOffset> &all, double skipSeconds, double edgeSeconds)
{
	std::vector<SyncOffset> offsets;
	for (const SyncOffset &o : all)
		if (o.second >= skipSeconds)
			offsets.push_back(o);
	OffsetSummary s;
	s.count = offsets.size();
	if (offsets.empty())
		return s;
	const double first = offsets.front().second, last = offsets.back().second;
	s.spanSeconds = last - first;
	double startSum = 0, endSum = 0;
	size_t startN = 0, endN = 0;
	double sx = 0, sy = 0, sxx = 0, sxy = 0;
	s.minMs = s.maxMs = offsets.front().offsetMs;
	for (const SyncOffset &o : offsets) {
		const double x = o.second - first, y = o.offsetMs;
		if (x < edgeSeconds) {
			startSum += y;
			startN++;
		}
		if (last - o.second < edgeSeconds) {
			endSum += y;
			endN++;
		}
		s.minMs = std::min(s.minMs, y);
		s.maxMs = std::max(s.maxMs, y);
		sx += x;
		sy += y;
		sxx += x * x;
		sxy += x * y;
		const size_t minute = static_cast<size_t>(x / 60);
		if (minute >= s.minuteMeansMs.size())
			s.minuteMeansMs.resize(minute + 1, 0);
		s.minuteMeansMs[minute] += y;
	}
	// With edgeSeconds above 0 the first entry falls in the start window and the last in the end
	// window, so neither divisor is 0.
	s.startMs = startSum / startN;
	s.endMs = endSum / endN;
	s.driftMs = s.endMs - s.startMs;
	const double n = static_cast<double>(offsets.size());
	// Zero for a single offset, which has no slope.
	const double denominator = n * sxx - sx * sx;
	if (denominator > 0)
		s.slopeMsPerMinute = (n * sxy - sx * sy) / denominator * 60;
	std::vector<size_t> perMinute(s.minuteMeansMs.size(), 0);
	for (const SyncOffset &o : offsets)
		perMinute[static_cast<size_t>((o.second - first) / 60)]++;
	for (size_t m = 0; m < perMinute.size(); m++)
		s.minuteMeansMs[m] = perMinute[m] ? s.minuteMeansMs[m] / perMinute[m] : 0;
	// A last minute that is only a few seconds long says little.
	if (perMinute.size() > 1 && perMinute.back() < 30)
		s.minuteMeansMs.pop_back();
	return s;
}

} // namespace avsync
