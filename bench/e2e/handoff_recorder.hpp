// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct obs_source;
typedef struct obs_source obs_source_t;

namespace e2e {

// Every picture a source hands to libobs (obs_source_output_video and
// obs_source_output_video2, whoever calls them), with the picture number it
// shows and the time of the call. The program defines those two functions
// itself and exports them (it is linked with ENABLE_EXPORTS), so the loaded
// modules reach them before libobs's own, which they then call: this is how
// a time is taken inside the plug-in and the Media Source without touching
// either.
class HandoffRecorder {
public:
	struct Handoff {
		obs_source_t *source;
		uint32_t picture;
		uint64_t ns;
		uint64_t timestamp; // the frame's own timestamp
	};

	static HandoffRecorder &instance();

	void start();                // records from now on, forgetting what was recorded before
	std::vector<Handoff> stop(); // ends recording, returns what it recorded

	// From the interposed functions, on the caller's thread.
	void note(obs_source_t *source, uint64_t ns, uint64_t timestamp, int format, const uint8_t *luma,
		  uint32_t lineSize, uint32_t width, uint32_t height);

private:
	std::mutex mutex;
	bool recording = false;
	std::vector<Handoff> handoffs;
};

} // namespace e2e
