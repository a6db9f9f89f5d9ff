// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Watches the program output of the test host for the simulator's sync
// material: the first program frame that shows each picture number (the
// frame's libobs timestamp) and the onsets of the sync marks in the program
// sound of mix 0 (libobs audio timestamps). offsets() pairs them by device
// second: the mark of second s starts at sample s * sampleRate of the
// stream and picture firstFrame + s * fps is due at the same moment, so
// offset(s) = mark onset - time of that picture. A steady offset is the
// host's buffering; its change over time is the drift.
//
// Threads: the frame listener runs on libobs's video output thread and the
// audio callback on its audio thread; the other functions may be called from
// any thread. The host must outlive the meter; the meter takes the host's
// frame listener and keeps only its newest frame; the destructor removes
// both callbacks, neither runs once it has returned.

#include "obshost/host.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "avsync/mark_detector.hpp"

struct audio_data;

namespace avsync {

struct SyncOffset {
	uint32_t second;  // device second since the stream's first picture
	uint64_t videoNs; // program time of the picture due at that second
	uint64_t audioNs; // program time of the mark's onset
	double offsetMs;  // audio - video
};

class SyncMeter {
public:
	// sampleRate: the host's output rate.
	SyncMeter(obshost::Host &host, uint32_t sampleRate);
	~SyncMeter();
	SyncMeter(const SyncMeter &) = delete;
	SyncMeter &operator=(const SyncMeter &) = delete;

	// Forgets what was seen so far (for the next source).
	void reset();

	// Pairs what was seen so far. firstFrame: the number of the stream's first
	// picture (unwrapped, as the simulator's tags count); fps: the stream's
	// frame rate. A mark pairs with the whole-second picture nearest to it,
	// so offsets beyond half a second are not measurable.
	std::vector<SyncOffset> offsets(uint32_t firstFrame, int fps) const;

	size_t marksSeen() const;
	size_t picturesSeen() const;

private:
	static void onAudio(void *param, size_t mix, struct audio_data *data);
	void onFrame(const obshost::Frame &frame);

	obshost::Host &host;
	mutable std::mutex mutex;
	MarkDetector detector;
	uint32_t sampleRate;
	std::optional<int64_t> lastNumber;                  // unwrapped
	std::vector<std::pair<int64_t, uint64_t>> pictures; // first sighting of each number, by number
	std::vector<uint64_t> marks;
};

} // namespace avsync
