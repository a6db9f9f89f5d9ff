// SPDX-License-Identifier: GPL-2.0-or-later
#include "output_recorder.hpp"

#include "decoding/codec_state.hpp"

#include <thread>

#include <util/platform.h>

namespace decodingtest {

OutputRecorder &OutputRecorder::instance()
{
	static OutputRecorder recorder;
	return recorder;
}

void OutputRecorder::reset()
{
	std::lock_guard lock(mutex);
	videoOutputs.clear();
	audioOutputs.clear();
	holding = blocked = findFails = false;
	findDelay = std::chrono::milliseconds(0);
	findCalls = 0;
	findNs = 0;
}

// Called with the mutex locked. The wait gives it up, so release() and the getters work while a
// hook is blocked, and it is locked again on return. After 30 seconds the call goes on even though
// holding is still set.
void OutputRecorder::waitWhileHeld(std::unique_lock<std::mutex> &lock)
{
	if (!holding)
		return;
	blocked = true;
	// Wakes a test in waitUntilHeld(), which waits for blocked on this same condition variable.
	changed.notify_all();
	// Bounded so a broken test cannot hang the worker for ever.
	changed.wait_for(lock, std::chrono::seconds(30), [this] { return !holding; });
	blocked = false;
}

uint32_t lumaHashOf(const obs_source_frame2 &frame)
{
	uint32_t hash = 2166136261u; // FNV-1a over the visible luma bytes
	if (frame.data[0]) {
		const bool wide = frame.format == VIDEO_FORMAT_I010 || frame.format == VIDEO_FORMAT_P010 ||
				  frame.format == VIDEO_FORMAT_I210 || frame.format == VIDEO_FORMAT_I412;
		uint32_t bytesPerSample = wide ? 2 : 1;
		for (uint32_t y = 0; y < frame.height; y++) {
			const uint8_t *row = frame.data[0] + size_t(y) * frame.linesize[0];
			for (uint32_t x = 0; x < frame.width * bytesPerSample; x++)
				hash = (hash ^ row[x]) * 16777619u;
		}
	}
	return hash;
}

void OutputRecorder::recordVideo(obs_source_t *source, const obs_source_frame2 *frame)
{
	uint64_t now = os_gettime_ns();
	const uint32_t hash = lumaHashOf(*frame);
	uint32_t chroma = 0;
	if (frame->format == VIDEO_FORMAT_I420 && frame->data[1] && frame->data[2]) {
		chroma = 2166136261u;
		for (int plane = 1; plane <= 2; plane++)
			for (uint32_t y = 0; y < (frame->height + 1) / 2; y++) {
				const uint8_t *row = frame->data[plane] + size_t(y) * frame->linesize[plane];
				for (uint32_t x = 0; x < (frame->width + 1) / 2; x++)
					chroma = (chroma ^ row[x]) * 16777619u;
			}
	}
	OutputRecorder &self = instance();
	std::unique_lock lock(self.mutex);
	self.waitWhileHeld(lock);
	self.videoOutputs.push_back({source, *frame, hash, chroma, now});
	self.changed.notify_all();
}

void OutputRecorder::recordAudio(obs_source_t *source, const obs_source_audio *audio)
{
	uint64_t now = os_gettime_ns();
	OutputRecorder &self = instance();
	std::unique_lock lock(self.mutex);
	self.waitWhileHeld(lock);
	self.audioOutputs.push_back({source, *audio, now});
	self.changed.notify_all();
}

// A forced failure is still counted and timed, but returns at once without the delay.
const AVCodec *OutputRecorder::findDecoder(AVCodecID codecId)
{
	OutputRecorder &self = instance();
	std::chrono::milliseconds delay;
	{
		std::lock_guard lock(self.mutex);
		self.findCalls++;
		self.findNs = os_gettime_ns();
		if (self.findFails)
			return nullptr;
		delay = self.findDelay;
	}
	// Slept outside the lock, so other threads can use the recorder during a long delay.
	std::this_thread::sleep_for(delay);
	return avcodec_find_decoder(codecId);
}

std::vector<VideoOutput> OutputRecorder::video() const
{
	std::lock_guard lock(mutex);
	return videoOutputs;
}

std::vector<AudioOutput> OutputRecorder::audio() const
{
	std::lock_guard lock(mutex);
	return audioOutputs;
}

size_t OutputRecorder::videoCount() const
{
	std::lock_guard lock(mutex);
	return videoOutputs.size();
}

size_t OutputRecorder::audioCount() const
{
	std::lock_guard lock(mutex);
	return audioOutputs.size();
}

// count is the total since reset(), not the number of new pictures. Returns false if the total is
// still lower when the timeout ends.
bool OutputRecorder::waitForVideo(size_t count, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mutex);
	return changed.wait_for(lock, timeout, [&] { return videoOutputs.size() >= count; });
}

bool OutputRecorder::waitForAudio(size_t count, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mutex);
	return changed.wait_for(lock, timeout, [&] { return audioOutputs.size() >= count; });
}

// Takes effect at a hook's next check in waitWhileHeld(); a call already past that check still
// records its output.
void OutputRecorder::hold()
{
	std::lock_guard lock(mutex);
	holding = true;
}

void OutputRecorder::release()
{
	{
		std::lock_guard lock(mutex);
		holding = false;
	}
	changed.notify_all();
}

bool OutputRecorder::waitUntilHeld(std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mutex);
	return changed.wait_for(lock, timeout, [&] { return blocked; });
}

void OutputRecorder::setFindDecoderFails(bool fails)
{
	std::lock_guard lock(mutex);
	findFails = fails;
}

void OutputRecorder::setFindDecoderDelay(std::chrono::milliseconds delay)
{
	std::lock_guard lock(mutex);
	findDelay = delay;
}

size_t OutputRecorder::findDecoderCalls() const
{
	std::lock_guard lock(mutex);
	return findCalls;
}

uint64_t OutputRecorder::lastFindDecoderNs() const
{
	std::lock_guard lock(mutex);
	return findNs;
}

obs_source_t *OutputRecorder::fakeSource()
{
	// Only the address matters: it is non-null and the same on each call.
	static int placeholder;
	return reinterpret_cast<obs_source_t *>(&placeholder);
}

FindDecoderSeam::FindDecoderSeam()
{
	findDecoderFunction = OutputRecorder::findDecoder;
}

FindDecoderSeam::~FindDecoderSeam()
{
	// Puts back avcodec_find_decoder itself, not whatever was set before the object was made.
	findDecoderFunction = avcodec_find_decoder;
}

} // namespace decodingtest
