// SPDX-License-Identifier: GPL-2.0-or-later
#include "handoff_tap.hpp"

#include "devicesim/test_pattern.hpp"

#include <cstring>
#include <ctime>
#include <dlfcn.h>

#include <obs.h>
#include <util/platform.h>

namespace plugintest {

namespace {

uint64_t threadCpuNs()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec);
}

// A word at a time, and not instrumented by a sanitizer: the hash runs on
// the decoder's thread for every picture, and reads only memory the decoder
// hands over for the length of the call.
__attribute__((no_sanitize("address", "thread", "undefined"))) uint64_t mix(uint64_t h, const uint8_t *bytes, size_t n)
{
	constexpr uint64_t kPrime = 0x100000001b3ULL;
	size_t i = 0;
	for (; i + 8 <= n; i += 8) {
		uint64_t word;
		std::memcpy(&word, bytes + i, 8);
		h = (h ^ word) * kPrime;
		h ^= h >> 29;
	}
	for (; i < n; i++)
		h = (h ^ bytes[i]) * kPrime;
	return h;
}

} // namespace

HandoffTap &HandoffTap::instance()
{
	static HandoffTap tap;
	return tap;
}

uint64_t HandoffTap::hashPlanes(const uint8_t *const planes[3], const uint32_t lineSizes[3], uint32_t width,
				uint32_t height)
{
	uint64_t h = 0xcbf29ce484222325ULL;
	for (int p = 0; p < 3; p++) {
		const uint32_t w = p == 0 ? width : (width + 1) / 2;
		const uint32_t rows = p == 0 ? height : (height + 1) / 2;
		for (uint32_t y = 0; y < rows; y++)
			h = mix(h, planes[p] + size_t(y) * lineSizes[p], w);
	}
	return h;
}

std::vector<HandoffTap::Picture> HandoffTap::pictures() const
{
	std::lock_guard lock(mutex);
	return seen;
}

std::vector<HandoffTap::Sound> HandoffTap::sounds() const
{
	std::lock_guard lock(mutex);
	return heard;
}

void HandoffTap::notePicture(const Picture &picture)
{
	std::lock_guard lock(mutex);
	seen.push_back(picture);
}

void HandoffTap::noteSound(const Sound &sound)
{
	std::lock_guard lock(mutex);
	heard.push_back(sound);
}

void HandoffTap::addOwnCpu(uint64_t ns)
{
	std::lock_guard lock(mutex);
	ownCpuNs += ns;
}

double HandoffTap::ownCpuSeconds() const
{
	std::lock_guard lock(mutex);
	return double(ownCpuNs) / 1e9;
}

} // namespace plugintest

// The interposed libobs calls: note what is handed over, then pass it on unchanged.
extern "C" {

void obs_source_output_video2(obs_source_t *source, const struct obs_source_frame2 *frame)
{
	static const auto real = reinterpret_cast<void (*)(obs_source_t *, const struct obs_source_frame2 *)>(
		dlsym(RTLD_NEXT, "obs_source_output_video2"));
	if (frame) {
		const uint64_t cpuFrom = plugintest::threadCpuNs();
		plugintest::HandoffTap::Picture picture{os_gettime_ns(), std::nullopt, 0};
		if (frame->format == VIDEO_FORMAT_I420 && frame->data[0] && frame->data[1] && frame->data[2]) {
			picture.number = devicesim::readFrameNumber(
				frame->data[0], static_cast<int>(frame->linesize[0]), static_cast<int>(frame->width),
				static_cast<int>(frame->height));
			const uint8_t *const planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
			const uint32_t lines[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
			picture.hash = plugintest::HandoffTap::hashPlanes(planes, lines, frame->width, frame->height);
		}
		plugintest::HandoffTap::instance().notePicture(picture);
		plugintest::HandoffTap::instance().addOwnCpu(plugintest::threadCpuNs() - cpuFrom);
	}
	real(source, frame);
}

void obs_source_output_audio(obs_source_t *source, const struct obs_source_audio *audio)
{
	static const auto real = reinterpret_cast<void (*)(obs_source_t *, const struct obs_source_audio *)>(
		dlsym(RTLD_NEXT, "obs_source_output_audio"));
	if (audio) {
		const uint64_t cpuFrom = plugintest::threadCpuNs();
		plugintest::HandoffTap::instance().noteSound({os_gettime_ns(), audio->frames});
		plugintest::HandoffTap::instance().addOwnCpu(plugintest::threadCpuNs() - cpuFrom);
	}
	real(source, audio);
}

} // extern "C"
