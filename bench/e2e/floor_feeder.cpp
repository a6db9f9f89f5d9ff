// SPDX-License-Identifier: GPL-2.0-or-later
#include "floor_feeder.hpp"

#include "devicesim/test_pattern.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <obs.h>
#include <util/platform.h>

namespace e2e {

// Draws a set of I420 pictures on its own thread, then sends them to the source in a loop at a
// steady pace until the destructor stops it. The thread starts in the constructor body, once the
// members it reads are initialised. The mutex guards just the stop flag and is not held while
// drawing or sending.
FloorFeeder::FloorFeeder(obshost::TestAsyncSource &source, int width, int height, int fps, double paceScale,
			 SendLog &log)
	: source(source), width(width), height(height), fps(fps), paceScale(paceScale), log(log)
{
	thread = std::thread([this] { run(); });
}

FloorFeeder::~FloorFeeder()
{
	{
		// Setting the flag under the lock keeps the thread from missing the wake-up between
		// testing the flag and going to sleep.
		std::lock_guard lock(mutex);
		stopping = true;
	}
	wake.notify_all();
	thread.join();
}

void FloorFeeder::run()
{
	using Clock = std::chrono::steady_clock;
	const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
	const size_t lumaBytes = static_cast<size_t>(width) * height;
	const size_t chromaBytes = static_cast<size_t>(chromaWidth) * chromaHeight;
	const size_t pictureBytes = lumaBytes + 2 * chromaBytes;
	// At 1920x1080 a picture takes 3,110,400 bytes, so 86 fit and 60 fps caps the count at 60; at
	// 3840x2160 only 21 fit.
	const size_t count = std::clamp<size_t>((size_t{256} << 20) / pictureBytes, 2, static_cast<size_t>(fps));
	std::vector<std::vector<uint8_t>> pictures(count, std::vector<uint8_t>(pictureBytes));
	for (size_t k = 0; k < count; k++) {
		uint8_t *y = pictures[k].data();
		devicesim::drawTestPattern(static_cast<uint32_t>(k), width, height, y, width, y + lumaBytes,
					   chromaWidth, y + lumaBytes + chromaBytes, chromaWidth,
					   devicesim::PatternStyle::Detailed);
		std::lock_guard lock(mutex);
		if (stopping)
			return;
	}

	struct obs_source_frame2 frame = {};
	frame.linesize[0] = static_cast<uint32_t>(width);
	frame.linesize[1] = static_cast<uint32_t>(chromaWidth);
	frame.linesize[2] = static_cast<uint32_t>(chromaWidth);
	frame.width = static_cast<uint32_t>(width);
	frame.height = static_cast<uint32_t>(height);
	frame.format = VIDEO_FORMAT_I420;
	frame.range = VIDEO_RANGE_PARTIAL;
	video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_I420, frame.color_matrix,
					       frame.color_range_min, frame.color_range_max);

	const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(paceScale / fps));
	const Clock::time_point base = Clock::now();
	for (uint64_t k = 0;; k++) {
		{
			std::unique_lock lock(mutex);
			// Deadlines count from base, not from the last send, so delays do not add up; a late
			// thread sends at once until it has caught up.
			if (wake.wait_until(lock, base + period * static_cast<int64_t>(k), [&] { return stopping; }))
				return;
		}
		const size_t picture = static_cast<size_t>(k % count);
		uint8_t *y = pictures[picture].data();
		frame.data[0] = y;
		frame.data[1] = y + lumaBytes;
		frame.data[2] = y + lumaBytes + chromaBytes;
		frame.timestamp = os_gettime_ns();
		// Logs the index within the loop, not k: with 60 pictures, k = 61 is logged as 1. The log
		// and the frame share one timestamp.
		log.add(static_cast<uint32_t>(picture), frame.timestamp);
		source.outputVideo(frame);
	}
}

} // namespace e2e
