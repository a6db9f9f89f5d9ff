// SPDX-License-Identifier: GPL-2.0-or-later
// Packets of many megabytes leave the host's allocator as they found it. The
// module in the real libobs, fed by the device simulator: a 32 MiB packet of
// a type nobody handles, and one cut off by a closed stream, each followed
// by a reconnect. glibc raises its mmap threshold to the size of any mapped
// block freed (up to 32 MiB); had the module grown a buffer through malloc
// on the way, every allocation of the process up to that size would come
// from the per-thread arenas from then on, and OBS's memory would creep up
// under such faults for as long as it runs. So the check: a fresh block of
// 12 MiB is still mapped on its own afterwards (glibc's statistics of mapped
// blocks say so). And the memory of streams that ended goes back to the
// system once their sources are freed (see FreedSourcesGiveTheirHeapsBack).
// Only glibc's allocator behaves this way: under a sanitizer (its own
// allocator) the tests are skipped.

#include "camera_rig.hpp"
#include "support/resident_memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <iostream>
#include <thread>

#include <malloc.h>

namespace {

using namespace plugintest;
using testsupport::kGlibcMalloc;
using testsupport::residentMb;
using namespace std::chrono_literals;

// A probe that gets a mapping raises the threshold to its own size once it is
// freed, so the one afterwards is larger than the one before.
constexpr size_t kProbeBefore = 8u << 20;
constexpr size_t kProbeAfter = 12u << 20;
constexpr uint32_t kLargest = 32u << 20; // the framing's bound for a payload
constexpr uint32_t kUnhandledType = 103;

// Whether malloc still maps a block of `size` bytes on its own. Other
// threads map and unmap blocks meanwhile, so one of three tries suffices (a
// try that gets no mapping leaves the threshold as it is).
bool probeIsMapped(size_t size)
{
	for (int i = 0; i < 3; i++) {
		const size_t before = mallinfo2().hblkhd;
		void *volatile block = std::malloc(size); // volatile: the pair is not optimised away
		const size_t after = mallinfo2().hblkhd;
		std::free(block);
		if (after >= before + size)
			return true;
	}
	return false;
}

std::vector<uint8_t> header(uint32_t type, uint32_t payloadSize)
{
	std::vector<uint8_t> bytes(16);
	const uint32_t words[4] = {1, type, 0, payloadSize};
	for (size_t w = 0; w < 4; w++)
		for (size_t b = 0; b < 4; b++)
			bytes[w * 4 + b] = uint8_t(words[w] >> (24 - 8 * b));
	return bytes;
}

// Header and payload (of zeros) of a packet, the last `missing` bytes left
// out. At 32 MiB and more the sender's own block does not move the threshold.
std::vector<uint8_t> packet(uint32_t type, uint32_t payloadSize, size_t missing = 0)
{
	std::vector<uint8_t> bytes = header(type, payloadSize);
	bytes.resize(bytes.size() + payloadSize - missing);
	return bytes;
}

uint64_t bytesSent(const devicesim::Simulator &sim)
{
	uint64_t total = 0;
	for (const auto &s : sim.sessions(kUdidA))
		total += s.bytesSent;
	return total;
}

class PluginMemory : public ::testing::Test {
protected:
	// GoogleTest's own messages went to the captured standard output too.
	void TearDown() override
	{
		if (HasFailure())
			std::cerr << "--- standard output of the test ---\n" << rig.out.text();
	}

	CameraRig rig;
};

TEST_F(PluginMemory, LargePacketsAndReconnectsLeaveGlibcsMmapThresholdAlone)
{
	if (!kGlibcMalloc)
		GTEST_SKIP() << "glibc's allocator is replaced by the sanitizer's";
	ASSERT_TRUE(rig.ok());
	rig.sim.attach(deviceConfig(kUdidA, "Anna's iPhone"));
	obs_source_t *source = rig.create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	rig.host->setProgram(source);
	ASSERT_TRUE(rig.waitForFreshPattern(5s)) << "no picture to begin with";
	ASSERT_TRUE(probeIsMapped(kProbeBefore))
		<< "the threshold was above " << kProbeBefore << " bytes before any large packet";

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		// A whole packet that nobody handles, amid the stream.
		rig.sim.sendRaw(kUdidA, packet(kUnhandledType, kLargest));
		auto shown = rig.waitForFreshPattern(10s);
		ASSERT_TRUE(shown) << "no picture after the large packet";
		ASSERT_TRUE(rig.waitForFreshPattern(5s, *shown + 1)) << "the stream did not go on past it";

		// One cut off by the stream closing: the framing held all but a byte
		// of it until the reconnect.
		rig.sim.setStalled(kUdidA, true);
		const uint64_t before = bytesSent(rig.sim);
		rig.sim.sendRaw(kUdidA, packet(kUnhandledType, kLargest, 1));
		ASSERT_TRUE(rig.sim.waitFor(
			[&](const devicesim::Simulator &s) { return bytesSent(s) >= before + kLargest; }, 10s));
		std::this_thread::sleep_for(200ms); // received on the other side
		rig.sim.closeStreams(kUdidA);
		rig.sim.setStalled(kUdidA, false);
		ASSERT_TRUE(rig.waitForFreshPattern(10s)) << "no picture after the reconnect";
	}

	EXPECT_TRUE(probeIsMapped(kProbeAfter))
		<< "a block of " << kProbeAfter << " bytes no longer gets a mapping of its own";
	EXPECT_TRUE(rig.release(source));
}

// What a stream's decoders and receive thread held is in glibc's heaps of
// those threads, which stay resident after the threads end unless trimmed.
// Three sources stream 720p from three devices and are freed; a few seconds
// later most of what their streams took is given back.
TEST_F(PluginMemory, FreedSourcesGiveTheirHeapsBack)
{
	if (!kGlibcMalloc)
		GTEST_SKIP() << "glibc's allocator is replaced by the sanitizer's";
	ASSERT_TRUE(rig.ok());
	const std::vector<std::string> udids = {kUdidA, kUdidB, kUdidC};
	const StreamLook look{1280, 720, 4000, kToneHz};
	for (const std::string &udid : udids)
		rig.sim.attach(deviceConfig(udid, "iPhone", look));

	const double idle = residentMb();
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<obs_source_t *> sources;
		for (const std::string &udid : udids) {
			sources.push_back(rig.create(makeSettings(udid)));
			ASSERT_NE(sources.back(), nullptr);
		}
		rig.host->setProgram(sources.front());
		for (const std::string &udid : udids)
			ASSERT_TRUE(rig.waitForOpenStreams(udid, 1, 10s)) << udid;
		std::this_thread::sleep_for(3s); // 90 pictures each
		const double streaming = residentMb();
		rig.host->setProgram(nullptr);
		for (obs_source_t *source : sources)
			ASSERT_TRUE(rig.release(source));
		std::this_thread::sleep_for(4s); // the trimmer settles for a second
		const double freed = residentMb();
		std::cerr << "round " << round << ": RSS idle " << idle << " MB, streaming " << streaming
			  << " MB, freed " << freed << " MB\n";
		// The second round: the streams' threads work in the heaps that
		// the first round's left behind, and without a trim next to
		// nothing of what they took comes back.
		if (round == 1) {
			EXPECT_LT(freed, streaming - 20)
				<< "RSS " << idle << " MB idle, " << streaming << " MB while streaming, " << freed
				<< " MB after the sources were freed";
		}
	}
}

} // namespace
