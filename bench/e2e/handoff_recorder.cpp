// SPDX-License-Identifier: GPL-2.0-or-later
#include "handoff_recorder.hpp"

#include "devicesim/test_pattern.hpp"

#include <dlfcn.h>

#include <obs.h>
#include <util/platform.h>

namespace e2e {

// Notes which numbered picture each intercepted output call carries, then lets the call through.
// The two extern "C" functions take the time, pass the frame's first plane to note(), and forward
// to the next definition of the same name. note() runs on the caller's thread, so start(), stop()
// and note() share one mutex, and this single instance serves them all.
HandoffRecorder &HandoffRecorder::instance()
{
	static HandoffRecorder recorder;
	return recorder;
}

void HandoffRecorder::start()
{
	std::lock_guard lock(mutex);
	handoffs.clear();
	recording = true;
}

std::vector<HandoffRecorder::Handoff> HandoffRecorder::stop()
{
	std::lock_guard lock(mutex);
	recording = false;
	std::vector<Handoff> out;
	out.swap(handoffs);
	return out;
}

void HandoffRecorder::note(obs_source_t *source, uint64_t ns, uint64_t timestamp, int format, const uint8_t *luma,
			   uint32_t lineSize, uint32_t width, uint32_t height)
{
	// Formats whose first plane is 8-bit luma.
	switch (format) {
	case VIDEO_FORMAT_I420:
	case VIDEO_FORMAT_NV12:
	case VIDEO_FORMAT_I422:
	case VIDEO_FORMAT_I444:
	case VIDEO_FORMAT_I40A:
	case VIDEO_FORMAT_I42A:
	case VIDEO_FORMAT_YUVA:
	case VIDEO_FORMAT_Y800:
		break;
	default:
		return;
	}
	{
		// Leaves early when idle, and frees the lock before the picture is read so that sources on
		// other threads don't wait for each other.
		std::lock_guard lock(mutex);
		if (!recording)
			return;
	}
	if (!luma)
		return;
	auto picture = devicesim::readFrameNumber(luma, static_cast<int>(lineSize), static_cast<int>(width),
						  static_cast<int>(height));
	if (!picture)
		return;
	std::lock_guard lock(mutex);
	// stop() may have run during the reading, so the flag is checked again.
	if (recording)
		handoffs.push_back({source, *picture, ns, timestamp});
}

} // namespace e2e

// The interposed libobs calls: note the picture, then pass it on unchanged.
extern "C" {

void obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	// RTLD_NEXT skips this definition; calling the plain name would recurse.
	static const auto real = reinterpret_cast<void (*)(obs_source_t *, const struct obs_source_frame *)>(
		dlsym(RTLD_NEXT, "obs_source_output_video"));
	// A null frame has no picture to read but is still forwarded.
	if (frame)
		e2e::HandoffRecorder::instance().note(source, os_gettime_ns(), frame->timestamp, frame->format,
						      frame->data[0], frame->linesize[0], frame->width, frame->height);
	real(source, frame);
}

void obs_source_output_video2(obs_source_t *source, const struct obs_source_frame2 *frame)
{
	static const auto real = reinterpret_cast<void (*)(obs_source_t *, const struct obs_source_frame2 *)>(
		dlsym(RTLD_NEXT, "obs_source_output_video2"));
	if (frame)
		e2e::HandoffRecorder::instance().note(source, os_gettime_ns(), frame->timestamp, frame->format,
						      frame->data[0], frame->linesize[0], frame->width, frame->height);
	real(source, frame);
}

} // extern "C"
