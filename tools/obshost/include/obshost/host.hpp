// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The OBS test host: the real libobs, started headless under X (Xvfb), with
// a module loaded, sources created by id and the program picture and sound
// handed to the caller. One Host per process (libobs is a process-wide
// singleton); it shuts libobs down in its destructor, after releasing the
// sources it still holds and removing its callbacks (no callback runs once
// the destructor has returned).
//
// OBS's UI thread: the thread that made the Host stands for it. The tasks
// that libobs is given for that thread (obs_queue_task with OBS_TASK_UI, as
// OBS Studio's UI task handler takes them) wait in a queue until that thread
// runs them (runUiTasks), as OBS's event loop does between the user's
// actions; a task queued from that thread with wait runs at once, and one
// queued from another thread with wait waits until it has run. The
// destructor runs the tasks still queued once the sources are gone.
//
// Threads: construction, modules, sources, the UI tasks and the destructor
// belong to the thread that made the Host; the program accessors (frames, audio, clear,
// frameCount, waitForFrame, setKeep*, setFrameListener) may be called from
// any thread. Leak reports: the host marks the libraries loaded at start-up
// and by loadModule resident, so LeakSanitizer can name them at exit.
//
// To push frames or sound of one's own into the program (to test a decoder,
// for example), see obshost::TestAsyncSource in test_async_source.hpp: an
// async video + audio source type registered by the host library itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct obs_source;
typedef struct obs_source obs_source_t;
struct obs_data;
typedef struct obs_data obs_data_t;

namespace obshost {

struct HostOptions {
	uint32_t width = 1280; // canvas and output size
	uint32_t height = 720;
	uint32_t fps = 30;
	uint32_t sampleRate = 48000;
	// OBS's "low latency audio buffering": libobs keeps its audio buffering
	// fixed instead of adding a tick each time a source's sound comes late.
	bool fixedAudioBuffering = false;
};

// One program frame as the host's raw video callback received it (NV12).
struct Frame {
	uint64_t arrivalNs;   // os_gettime_ns() when the callback ran (same clock as std::chrono::steady_clock)
	uint64_t timestampNs; // the frame's own timestamp
	uint32_t width, height;
	std::vector<uint8_t> y;  // width * height
	std::vector<uint8_t> uv; // interleaved, (width / 2) * (height / 2) pairs

	struct Rgb {
		int r, g, b;
	};
	Rgb rgbAt(uint32_t x, uint32_t yPos) const; // BT.709 limited range to full-range RGB
};

// One program audio packet (float planar, as OBS mixes it).
struct AudioPacket {
	uint64_t arrivalNs;
	uint64_t timestampNs;
	uint32_t frames;
	std::vector<std::vector<float>> channels;
};

class Host {
public:
	// Opens the X display (DISPLAY must be set), starts libobs, resets audio and video.
	explicit Host(HostOptions options = {});
	~Host();
	Host(const Host &) = delete;
	Host &operator=(const Host &) = delete;

	bool ok() const; // start-up succeeded

	// Loads and initialises a module; dataPath may be empty. Calls obs_post_load_modules.
	bool loadModule(const std::string &binaryPath, const std::string &dataPath);
	// Loads one of the system's installed OBS plug-ins by name (for example "image-source").
	bool loadSystemModule(const std::string &name);

	// Creates a source (owned by the host until releaseSource); settings may be null.
	obs_source_t *createSource(const std::string &id, const std::string &name, obs_data_t *settings);
	void releaseSource(obs_source_t *source); // removes it and drops the host's reference
	void setProgram(obs_source_t *source, uint32_t channel = 0);

	// Runs the UI tasks queued so far (and those they queue); how many ran.
	size_t runUiTasks();
	// Runs UI tasks as they come until pred holds (checked after each
	// round) or the time-out has passed; whether it held.
	bool runUiTasksUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout);
	size_t pendingUiTasks() const;

	// Program picture and sound, collected from the raw callbacks since the last clear.
	std::vector<Frame> frames() const;
	std::optional<Frame> lastFrame() const; // the newest kept frame, without copying the others
	std::vector<AudioPacket> audio() const;
	// The kept packets that arrived after afterNs (an arrivalNs): a poller copies only what is new.
	std::vector<AudioPacket> audioSince(uint64_t afterNs) const;
	void clear();
	size_t frameCount() const; // frames received since the last clear (kept or not)
	// Waits until a frame for which pred holds is kept (frames kept already
	// count); pred runs on the calling thread, outside the host's lock.
	bool waitForFrame(const std::function<bool(const Frame &)> &pred, std::chrono::milliseconds timeout) const;
	void setKeepFrames(size_t n); // how many recent frames to keep (default 120)
	void setKeepAudio(size_t n);  // how many recent audio packets to keep (default 1500, 32 s at 48 kHz)

	// Called on libobs's video output thread for every program frame, after it
	// was stored. Keep it short. Once setFrameListener returns, the previous
	// listener is no longer running and is not called again.
	void setFrameListener(std::function<void(const Frame &)> listener);

	// Writes the frame as an RGB PNG (FFmpeg's PNG encoder); false on any failure.
	static bool savePng(const Frame &frame, const std::string &path);
	// Reads an 8-bit RGB or RGBA PNG (FFmpeg's PNG decoder) into a frame in
	// the program's form (NV12, BT.709 limited range); empty on failure.
	// The times are 0; an odd last row or column is dropped.
	static std::optional<Frame> loadPng(const std::string &path);

private:
	struct Impl;
	std::unique_ptr<Impl> impl;
};

} // namespace obshost
