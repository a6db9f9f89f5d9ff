// SPDX-License-Identifier: GPL-2.0-or-later
// The slice threads of H.264 decoders, shared among the decoders that exist:
// the share itself, and the threads the real FFmpeg starts for it.

#include "decoding/codec_state.hpp"
#include "decoding/decoder_threads.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <memory>
#include <vector>

namespace {

struct ShareCase {
	int cores, seats, threads;
};

class DecodingThreadShare : public testing::TestWithParam<ShareCase> {};

TEST_P(DecodingThreadShare, DividesTheCoresAmongTheSeats)
{
	EXPECT_EQ(DecoderThreads::shareOf(GetParam().cores, GetParam().seats), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodingThreadShare,
			 testing::Values(ShareCase{15, 0, 15}, // no decoder yet: as for one
					 ShareCase{15, 1, 15}, // alone: the whole machine
					 ShareCase{15, 2, 7}, ShareCase{4, 3, 1},
					 ShareCase{4, 16, 1},  // more decoders than cores: one thread each
					 ShareCase{64, 1, 16}, // never beyond FFmpeg's own ceiling
					 ShareCase{0, 1, 1}, ShareCase{4, -1, 4}));

int threadsOfThisProcess()
{
	int count = 0;
	if (DIR *tasks = opendir("/proc/self/task")) {
		while (dirent *entry = readdir(tasks))
			count += entry->d_name[0] != '.';
		closedir(tasks);
	}
	return count;
}

// Limits the calling thread to its first `cores` allowed CPUs (FFmpeg reads
// the affinity of the thread that opens the decoder) and gives the old mask
// back at the end.
class AffinityLimit {
public:
	explicit AffinityLimit(int cores)
	{
		ok = sched_getaffinity(0, sizeof(old), &old) == 0 && CPU_COUNT(&old) >= cores;
		if (!ok)
			return;
		cpu_set_t limited;
		CPU_ZERO(&limited);
		for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; cpu++) {
			if (CPU_ISSET(cpu, &old)) {
				CPU_SET(cpu, &limited);
				taken++;
			}
		}
		ok = sched_setaffinity(0, sizeof(limited), &limited) == 0;
	}
	~AffinityLimit()
	{
		if (ok)
			sched_setaffinity(0, sizeof(old), &old);
	}
	bool ok = false;

private:
	cpu_set_t old;
};

TEST(DecodingThreadShare, ManyDecodersOnFourCoresStartNoMoreThreadsThanCores)
{
	AffinityLimit limit(4);
	if (!limit.ok)
		GTEST_SKIP() << "needs four CPUs this process may run on";

	// Alone, a decoder gets all four cores: FFmpeg starts three threads
	// beside the one that calls it.
	{
		DecoderThreads::Seat seat;
		CodecState state;
		const int before = threadsOfThisProcess();
		ASSERT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
		EXPECT_EQ(state.context->thread_count, 4);
		EXPECT_EQ(threadsOfThisProcess() - before, 3);
	}

	// Sixteen together, as sixteen sources: one thread each, the caller's.
	// FFmpeg's automatic count would have started four more per decoder.
	std::vector<std::unique_ptr<DecoderThreads::Seat>> seats;
	for (int i = 0; i < 16; i++)
		seats.push_back(std::make_unique<DecoderThreads::Seat>());
	const int before = threadsOfThisProcess();
	std::vector<CodecState> states(16);
	for (CodecState &state : states) {
		ASSERT_EQ(openCodec(state, AV_CODEC_ID_H264), 0);
		EXPECT_EQ(state.context->thread_count, 1);
	}
	EXPECT_LE(threadsOfThisProcess() - before, 0) << "slice threads started for 16 decoders on 4 cores";

	// Once the others have gone, a decoder opened afresh has the machine again.
	seats.resize(2);
	CodecState again;
	ASSERT_EQ(openCodec(again, AV_CODEC_ID_H264), 0);
	EXPECT_EQ(again.context->thread_count, 2);
}

} // namespace
