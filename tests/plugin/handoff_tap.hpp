// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the plug-in hands to libobs, seen at the hand-off itself: every
// picture given to obs_source_output_video2 (its number, a hash of its
// planes, when) and every block of sound given to obs_source_output_audio
// (its sample frames, when). The test program defines those two functions
// itself and exports them (ENABLE_EXPORTS), so the loaded module reaches
// them before libobs's own, which they then call unchanged.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace plugintest {

class HandoffTap {
public:
	struct Picture {
		uint64_t ns;                    // os_gettime_ns at the hand-off
		std::optional<uint32_t> number; // the test picture's number, when it shows one
		uint64_t hash;                  // of the visible Y, U and V samples (I420 only; 0 otherwise)
	};
	struct Sound {
		uint64_t ns;
		uint32_t frames;
	};

	static HandoffTap &instance();

	// Hash of a picture's visible samples, as hashed at the hand-off: the
	// rows of Y (width x height), then of U and V (half of each, rounded up).
	static uint64_t hashPlanes(const uint8_t *const planes[3], const uint32_t lineSizes[3], uint32_t width,
				   uint32_t height);

	std::vector<Picture> pictures() const;
	std::vector<Sound> sounds() const;
	// CPU seconds the tap itself has spent on the callers' threads (reading
	// and hashing the pictures): not the module's.
	double ownCpuSeconds() const;

	void notePicture(const Picture &picture);
	void noteSound(const Sound &sound);
	void addOwnCpu(uint64_t ns);

private:
	mutable std::mutex mutex;
	std::vector<Picture> seen;
	std::vector<Sound> heard;
	uint64_t ownCpuNs = 0;
};

} // namespace plugintest
