// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace avsyncbench {

// Every audio block a source hands to libobs (obs_source_output_audio,
// whoever calls it): its timestamp, its length and the time of the call.
// The program defines obs_source_output_audio itself and exports it (it is
// linked with ENABLE_EXPORTS), so the loaded module reaches it before
// libobs's own, which it then calls: the plug-in's own timestamps, before
// libobs smooths them, without touching the plug-in.
class AudioHandoffRecorder {
public:
	struct Block {
		uint64_t calledNs;
		uint64_t timestampNs;
		uint32_t frames;
		uint32_t sampleRate;
	};

	static AudioHandoffRecorder &instance();

	void start();              // records from now on, forgetting what was recorded before
	std::vector<Block> stop(); // ends recording, returns what it recorded

	void note(const Block &block); // from the interposed function, on the caller's thread

private:
	std::mutex mutex;
	bool recording = false;
	std::vector<Block> blocks;
};

} // namespace avsyncbench
