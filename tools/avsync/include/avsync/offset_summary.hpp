// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Figures of a series of A/V offsets: where it starts and ends (the mean of
// the first and last edgeSeconds of device time), its range, the drift
// (end - start) and the slope of a least-squares line through it.

#include "avsync/sync_meter.hpp"

#include <cstddef>
#include <vector>

namespace avsync {

struct OffsetSummary {
	size_t count = 0;
	double spanSeconds = 0; // device seconds from the first offset to the last
	double startMs = 0, endMs = 0;
	double minMs = 0, maxMs = 0;
	double driftMs = 0;                // endMs - startMs
	double slopeMsPerMinute = 0;       // of the fitted line
	std::vector<double> minuteMeansMs; // mean of each whole minute from the first offset
};

// Offsets of device seconds before skipSeconds are left out (the start of
// the stream, while the host settles).
OffsetSummary summarize(const std::vector<SyncOffset> &offsets, double skipSeconds = 0, double edgeSeconds = 10);

} // namespace avsync
