// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio_handoff_recorder.hpp"

#include <dlfcn.h>

#include <obs.h>
#include <util/platform.h>

namespace avsyncbench {

// Keeps one process-wide list of audio blocks, which the interposed call fills between start() and
// stop(), with one mutex guarding both list and flag across threads.
AudioHandoffRecorder &AudioHandoffRecorder::instance()
{
	static AudioHandoffRecorder recorder;
	return recorder;
}

void AudioHandoffRecorder::start()
{
	std::lock_guard lock(mutex);
	blocks.clear();
	recording = true;
}

std::vector<AudioHandoffRecorder::Block> AudioHandoffRecorder::stop()
{
	std::lock_guard lock(mutex);
	recording = false;
	std::vector<Block> out;
	// The swap hands the blocks over without copying and leaves the member empty.
	out.swap(blocks);
	return out;
}

void AudioHandoffRecorder::note(const Block &block)
{
	std::lock_guard lock(mutex);
	// Blocks arriving outside a recording are dropped, so the list cannot grow between runs.
	if (recording)
		blocks.push_back(block);
}

} // namespace avsyncbench

// The interposed libobs call: note the block, then pass it on unchanged.
extern "C" void obs_source_output_audio(obs_source_t *source, const struct obs_source_audio *audio)
{
	// Looked up once; RTLD_NEXT skips this definition, which would otherwise call itself forever.
	static const auto real = reinterpret_cast<void (*)(obs_source_t *, const struct obs_source_audio *)>(
		dlsym(RTLD_NEXT, "obs_source_output_audio"));
	if (audio)
		avsyncbench::AudioHandoffRecorder::instance().note(
			{os_gettime_ns(), audio->timestamp, audio->frames, audio->samples_per_sec});
	real(source, audio);
}
