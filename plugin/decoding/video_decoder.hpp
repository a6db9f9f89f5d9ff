// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <vector>

#include <util/platform.h>

// The interface through which the camera source drives both decoders (the
// audio decoder implements it too).
class VideoDecoder {
public:
	virtual ~VideoDecoder() = default;

	// Starts the worker thread.
	virtual void start() = 0;
	// Queues the payload (moved, not copied again) with its type and tag
	// words and the host-clock time (os_gettime_ns) at which its bytes had
	// arrived; the stream's timestamps follow these times. Never waits for
	// decoding, only for the queue's mutex.
	virtual void input(std::vector<uint8_t> data, int type, int tag, uint64_t receivedNs) = 0;
	// The same, arrived now.
	void input(std::vector<uint8_t> data, int type, int tag) { input(std::move(data), type, tag, os_gettime_ns()); }
	// Video: discards the queued packets and closes the codec. Audio: nothing.
	virtual void flush() = 0;
	virtual void reserved() = 0;
	// Closes the queue, then stops and joins the worker. Final.
	virtual void stop() = 0;
};
