// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// A source type of the test host's own: async video and audio, doing nothing
// by itself, so a test can push frames and sound into libobs exactly as a
// decoder does (obs_source_output_video2 / obs_source_output_audio) and read
// the result back from the program output of obshost::Host.
//
//   obshost::Host host;
//   obshost::TestAsyncSource async(host);           // registers the type on first use
//   host.setProgram(async.source());
//   async.outputColour(1280, 720, {191, 0, 0});     // one red I420 frame
//   host.waitForFrame(...);

#include <cstdint>
#include <string>

#include "obshost/host.hpp"

struct obs_source_frame2;
struct obs_source_audio;

namespace obshost {

class TestAsyncSource {
public:
	static constexpr const char *kTypeId = "obshost_test_async_source";

	// Registers the source type with the running libobs, once per start-up
	// (calling it again is harmless). The constructor calls it.
	static void registerType();

	// Creates an instance through the host, which owns it; the host must
	// outlive this object. unbuffered: obs_source_set_async_unbuffered.
	explicit TestAsyncSource(Host &host, const std::string &name = "test async source", bool unbuffered = false);
	~TestAsyncSource(); // releases the source through the host
	TestAsyncSource(const TestAsyncSource &) = delete;
	TestAsyncSource &operator=(const TestAsyncSource &) = delete;

	obs_source_t *source() const { return src; }

	// Pushes one frame of a single full-range RGB colour, as limited-range
	// BT.709 I420. timestampNs 0 stamps it with os_gettime_ns().
	void outputColour(uint32_t width, uint32_t height, Frame::Rgb colour, uint64_t timestampNs = 0);
	// Pushes frames or sound described by the caller (data is copied by libobs).
	void outputVideo(const obs_source_frame2 &frame);
	void outputAudio(const obs_source_audio &audio);
	void clearVideo(); // obs_source_output_video(source, NULL): no picture

private:
	Host &host;
	obs_source_t *src = nullptr; // owned by host, valid until this object is destroyed
};

} // namespace obshost
