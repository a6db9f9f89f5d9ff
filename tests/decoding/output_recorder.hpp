// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Seams around the decoders' two output calls (obs_source_output_video2 and
// obs_source_output_audio) and around avcodec_find_decoder. They exist for
// what libobs and FFmpeg cannot show or do on their own:
//  - libobs offers no way to read back the exact obs_source_frame2 /
//    obs_source_audio a source was given (range, matrix, timestamp);
//  - a test must hold the worker inside a packet's step, so that the queue
//    length the overload rule sees is exact;
//  - FFmpeg cannot be made to lack its H.264 or AAC decoder.
// The find-decoder seam forwards to the real avcodec_find_decoder unless
// told to fail; decoding itself always runs in the real FFmpeg.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <obs.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace decodingtest {

struct VideoOutput {
	obs_source_t *source;
	obs_source_frame2 frame; // as handed over; data pointers are stale afterwards
	uint32_t lumaHash;       // hash of the visible luma plane, taken during the call
	uint32_t chromaHash;     // of the two visible chroma planes (I420 only; 0 otherwise)
	uint64_t calledNs;       // os_gettime_ns() when the output call began
};

// The hash referenceLumaHashes gives for the same picture (media_fixtures.hpp).
uint32_t lumaHashOf(const obs_source_frame2 &frame);

struct AudioOutput {
	obs_source_t *source;
	obs_source_audio audio;
	uint64_t calledNs;
};

// Process-wide (the output hooks are plain function pointers); each test
// runs in its own process and calls reset() first.
class OutputRecorder {
public:
	static OutputRecorder &instance();

	void reset();

	// Output hooks to install as the decoders' outputFunction.
	static void recordVideo(obs_source_t *source, const obs_source_frame2 *frame);
	static void recordAudio(obs_source_t *source, const obs_source_audio *audio);
	// find-decoder seam: counts calls and forwards, or returns null while failing.
	static const AVCodec *findDecoder(AVCodecID codecId);

	std::vector<VideoOutput> video() const;
	std::vector<AudioOutput> audio() const;
	size_t videoCount() const;
	size_t audioCount() const;
	bool waitForVideo(size_t count, std::chrono::milliseconds timeout) const;
	bool waitForAudio(size_t count, std::chrono::milliseconds timeout) const;

	// Holding: while held, the next output call blocks inside the hook (the
	// worker is then in the middle of a packet's step) until release().
	void hold();
	void release();
	bool waitUntilHeld(std::chrono::milliseconds timeout) const; // a call is blocked in the hook

	void setFindDecoderFails(bool fails);
	void setFindDecoderDelay(std::chrono::milliseconds delay); // sleeps before forwarding
	size_t findDecoderCalls() const;
	uint64_t lastFindDecoderNs() const; // os_gettime_ns() when the last call began

	// A non-null source handle that is never dereferenced (the hooks ignore it).
	static obs_source_t *fakeSource();

private:
	void waitWhileHeld(std::unique_lock<std::mutex> &lock);

	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	std::vector<VideoOutput> videoOutputs;
	std::vector<AudioOutput> audioOutputs;
	bool holding = false;
	bool blocked = false;
	bool findFails = false;
	std::chrono::milliseconds findDelay{0};
	size_t findCalls = 0;
	uint64_t findNs = 0;
};

// Installs the find-decoder seam for the lifetime of the object.
class FindDecoderSeam {
public:
	FindDecoderSeam();
	~FindDecoderSeam();
};

} // namespace decodingtest
