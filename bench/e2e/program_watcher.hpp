// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "obshost/host.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

namespace e2e {

// Reads the picture numbers that the program output shows, on libobs's video
// output thread, as the host's frame listener: from the whole canvas, or from
// each cell of a grid of sources. The host must outlive this object, whose
// destructor removes the listener.
class ProgramWatcher {
public:
	struct Sighting {
		uint64_t ns; // the frame's arrival at the host
		int cell;    // 0 for the whole canvas; else the grid cell, row by row
		uint32_t picture;
	};

	explicit ProgramWatcher(obshost::Host &host);
	~ProgramWatcher();
	ProgramWatcher(const ProgramWatcher &) = delete;
	ProgramWatcher &operator=(const ProgramWatcher &) = delete;

	// From now on: program frames rendered earlier (libobs delivers them a few
	// ticks late) still show what was on before, and are not read.
	void watchWhole();
	void watchGrid(int columns, int rows);

	// What was seen since the last take.
	std::vector<Sighting> take();

private:
	void onFrame(const obshost::Frame &frame);

	obshost::Host &host;
	std::mutex mutex;
	int columns = 1, rows = 1;
	uint64_t since = 0; // render time (the frame's timestamp) from which frames are read
	std::vector<Sighting> sightings;
};

} // namespace e2e
