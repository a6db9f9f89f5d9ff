// SPDX-License-Identifier: GPL-2.0-or-later
#include "program_watcher.hpp"

#include "devicesim/test_pattern.hpp"

#include <util/platform.h>

namespace e2e {

// Turns the host's program frames into a list of picture numbers with arrival time and cell. A
// watch call sets the grid and start time and empties the list; the frame listener then decodes
// each cell of later frames and appends what it could read, until take() hands the list over. The
// mutex guards grid, start time and list, but is not held while decoding.
ProgramWatcher::ProgramWatcher(obshost::Host &host) : host(host)
{
	// Only the newest frame is kept: the listener reads what it needs.
	host.setKeepFrames(1);
	host.setFrameListener([this](const obshost::Frame &frame) { onFrame(frame); });
}

ProgramWatcher::~ProgramWatcher()
{
	host.setFrameListener({});
}

void ProgramWatcher::watchWhole()
{
	watchGrid(1, 1);
}

void ProgramWatcher::watchGrid(int c, int r)
{
	std::lock_guard lock(mutex);
	columns = c;
	rows = r;
	since = os_gettime_ns();
	sightings.clear();
}

std::vector<ProgramWatcher::Sighting> ProgramWatcher::take()
{
	std::lock_guard lock(mutex);
	std::vector<Sighting> out;
	// The swap leaves the member empty, so each sighting is returned once.
	out.swap(sightings);
	return out;
}

void ProgramWatcher::onFrame(const obshost::Frame &frame)
{
	int c, r;
	{
		std::lock_guard lock(mutex);
		if (frame.timestampNs < since)
			return;
		c = columns;
		r = rows;
	}
	// Integer division: a remainder at the right or bottom edge is not read.
	const int cellWidth = static_cast<int>(frame.width) / c, cellHeight = static_cast<int>(frame.height) / r;
	std::vector<Sighting> seen;
	for (int cell = 0; cell < c * r; cell++) {
		// With 3 columns, cell 5 is row 1, column 2.
		const uint8_t *origin = frame.y.data() + static_cast<size_t>(cell / c) * cellHeight * frame.width +
					static_cast<size_t>(cell % c) * cellWidth;
		if (auto picture =
			    devicesim::readFrameNumber(origin, static_cast<int>(frame.width), cellWidth, cellHeight))
			seen.push_back({frame.arrivalNs, cell, *picture});
	}
	std::lock_guard lock(mutex);
	sightings.insert(sightings.end(), seen.begin(), seen.end());
}

} // namespace e2e
