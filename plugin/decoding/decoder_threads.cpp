// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/decoder_threads.hpp"

#include <algorithm>

extern "C" {
#include <libavutil/cpu.h>
}

std::atomic<int> DecoderThreads::taken{0};

DecoderThreads::Seat::Seat()
{
	taken.fetch_add(1);
}

DecoderThreads::Seat::~Seat()
{
	taken.fetch_sub(1);
}

int DecoderThreads::share()
{
	// av_cpu_count counts the cores of the process's affinity mask (taskset, cgroup cpusets).
	return shareOf(av_cpu_count(), seats());
}

int DecoderThreads::seats()
{
	return taken.load();
}

int DecoderThreads::shareOf(int cores, int seats)
{
	return std::clamp(std::max(cores, 1) / std::max(seats, 1), 1, kMaxThreads);
}
