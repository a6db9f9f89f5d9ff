// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "send_log.hpp"

#include "obshost/test_async_source.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace e2e {

// The floor: a source that decodes nothing. Its thread hands libobs the
// detailed test picture (obs_source_output_video2, I420, stamped with the
// time of the call) at the instants the simulator sends its units (k frame
// periods, stretched by paceScale, after the first), recording each send.
// The pictures are drawn before the first send, up to a second of them
// (within 256 MiB), and then repeat: drawing one while libobs renders the
// last would take a core from the software renderer and slow the very path
// being measured. The source must outlive this object; the destructor stops
// and joins the thread.
class FloorFeeder {
public:
	FloorFeeder(obshost::TestAsyncSource &source, int width, int height, int fps, double paceScale, SendLog &log);
	~FloorFeeder();
	FloorFeeder(const FloorFeeder &) = delete;
	FloorFeeder &operator=(const FloorFeeder &) = delete;

private:
	void run();

	obshost::TestAsyncSource &source;
	const int width, height, fps;
	const double paceScale;
	SendLog &log;
	std::mutex mutex;
	std::condition_variable wake;
	bool stopping = false; // under mutex
	std::thread thread;
};

} // namespace e2e
