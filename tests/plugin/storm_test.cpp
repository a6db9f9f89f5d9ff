// SPDX-License-Identifier: GPL-2.0-or-later
// A device that sends a storm of tiny packets (1-byte payloads: neither a
// picture nor an AAC frame) between the packets of a good stream, in the
// real libobs: the good picture goes on at the stream's rate, every picture
// bit for bit what a clean decode of the stream gives, the sound at its
// rate, the module's CPU within twice what the stream alone costs it in the
// same run, and the log and the console within 90 lines a minute each.

#include "handoff_tap.hpp"
#include "module_test.hpp"

#include "devicesim/elementary_stream.hpp"
#include "devicesim/video_encoder.hpp"
#include "picture_decoder.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include <obs.h>
#include <util/platform.h>

using namespace std::chrono_literals;

namespace {

using namespace plugintest;

constexpr int kStreamWidth = 960;
constexpr int kStreamHeight = 540;
constexpr int kStreamFps = 30;
// The detailed picture at a phone's rate for its size: libx264 spends it, and
// the decoder's work is a real stream's (the flat test card costs next to
// nothing to decode, which would make any storm look dear).
constexpr int kStreamKbps = 2500;
constexpr uint32_t kLoopFrames = 60; // the stream's material, repeated; a keyframe a second

// How long the stream alone is measured, then the stream with the storm: long
// enough that a line or two more of the controller's once a second (which the
// stream alone writes too) do not decide the rate.
constexpr auto kWindow = 6s;

const std::string kPrefix = "[obs-lumavey-plugin] ";

// The CPU bound is the optimised, uninstrumented module's: twice what the
// stream alone costs. ThreadSanitizer instruments the module's own code (the
// work per packet) and not FFmpeg's decoding, which makes the storm's share
// several times dearer there: it gets three times, enough to catch the
// storm reaching the decoders. Built without optimisation (the asan preset is
// a Debug build) the ratio says nothing and is only printed. (The same build
// type makes the module and this program.)
#if !defined(__OPTIMIZE__)
constexpr double kCpuFactor = 0; // not checked
#elif defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kCpuFactor = 3;
#else
constexpr double kCpuFactor = 2;
#endif

// Time on a CPU of each thread of this process, by thread id, with the
// threads' names; from the scheduler's own count (schedstat, in ns), which is
// exact where the tick counts of stat are too coarse for a few per cent of a
// core over seconds.
struct ThreadTimes {
	struct Thread {
		std::string name;
		double seconds = 0;
	};
	std::map<pid_t, Thread> threads;

	static ThreadTimes now()
	{
		ThreadTimes out;
		DIR *dir = opendir("/proc/self/task");
		if (!dir)
			return out;
		while (dirent *entry = readdir(dir)) {
			if (entry->d_name[0] == '.')
				continue;
			const std::string task = std::string("/proc/self/task/") + entry->d_name;
			std::ifstream schedstat(task + "/schedstat");
			unsigned long long runNs = 0;
			if (!(schedstat >> runNs))
				continue;
			std::string name;
			std::getline(std::ifstream(task + "/comm"), name);
			out.threads[std::stoi(entry->d_name)] = {name, double(runNs) / 1e9};
		}
		closedir(dir);
		return out;
	}

	// CPU seconds that the threads absent from baseline spent since before,
	// leaving out the simulator's.
	double newThreadsSince(const ThreadTimes &before, const ThreadTimes &baseline) const
	{
		double total = 0;
		for (const auto &[tid, thread] : threads) {
			if (baseline.threads.count(tid) || thread.name == "devicesim")
				continue;
			auto earlier = before.threads.find(tid);
			total += thread.seconds - (earlier == before.threads.end() ? 0.0 : earlier->second.seconds);
		}
		return total;
	}
};

// The stream's pictures, in a file the simulator plays in a loop, and the hash
// of each as a clean decode gives it, by the number it shows.
struct Material {
	std::string videoFile;
	std::map<uint32_t, uint64_t> hashes;
};

const Material &material()
{
	static const Material made = [] {
		Material m;
		devicesim::VideoEncoder encoder(kStreamWidth, kStreamHeight, kStreamFps, kStreamKbps, kStreamFps,
						devicesim::PatternStyle::Detailed);
		devicesimtest::PictureDecoder decoder;
		std::vector<uint8_t> stream;
		for (uint32_t n = 0; n < kLoopFrames && encoder.ok(); n++) {
			const std::vector<uint8_t> unit = encoder.encode(n);
			stream.insert(stream.end(), unit.begin(), unit.end());
			for (const devicesimtest::Picture &p : decoder.decode(unit)) {
				const uint32_t cw = uint32_t(p.width + 1) / 2;
				const uint8_t *const planes[3] = {p.y.data(), p.u.data(), p.v.data()};
				const uint32_t lines[3] = {uint32_t(p.width), cw, cw};
				if (auto number = p.frameNumber())
					m.hashes[*number] = HandoffTap::hashPlanes(planes, lines, uint32_t(p.width),
										   uint32_t(p.height));
			}
		}
		m.videoFile = std::filesystem::temp_directory_path() /
			      ("lumavey-storm-" + std::to_string(getpid()) + ".h264");
		std::ofstream(m.videoFile, std::ios::binary)
			.write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
		return m;
	}();
	return made;
}

// What reached libobs, the log and the console in one window.
struct Window {
	double seconds = 0;
	size_t exactPictures = 0; // bit for bit a clean decode's
	size_t otherPictures = 0; // anything else: corrupted, or not of the stream
	uint64_t soundFrames = 0;
	size_t logLines = 0;     // the module's lines in the host's log
	size_t consoleLines = 0; // lines on standard output
	double cpuSeconds = 0;   // of the module's threads, less the tap's own on them

	double fps() const { return double(exactPictures) / seconds; }
	double soundRate() const { return double(soundFrames) / seconds; }
	double logPerMinute() const { return double(logLines) * 60 / seconds; }
	double consolePerMinute() const { return double(consoleLines) * 60 / seconds; }
	double cpu() const { return cpuSeconds / seconds; }
};

std::ostream &operator<<(std::ostream &out, const Window &w)
{
	return out << w.fps() << " fps bit-exact (" << w.otherPictures << " other pictures), " << w.soundRate()
		   << " sound frames/s, " << w.logPerMinute() << " log lines/min, " << w.consolePerMinute()
		   << " console lines/min, CPU " << 100 * w.cpu() << " %";
}

struct StormCase {
	const char *name;
	uint32_t type;
	uint32_t perSecond;
	// Bursts this far apart: 10 ms, as packets come when the app, its TCP or
	// the USB transfers gather them (a burst of ten tiny packets behind a
	// picture was enough for the overload rule); 1 ms, spread out, which
	// wakes the module's receive thread ten times as often.
	uint32_t intervalMs;
};

class PluginStorm : public ModuleTest, public ::testing::WithParamInterface<StormCase> {
protected:
	// Measures the next kWindow, from now.
	Window measure(const ThreadTimes &baseline)
	{
		const uint64_t from = os_gettime_ns();
		const ThreadTimes before = ThreadTimes::now();
		const double tapBefore = HandoffTap::instance().ownCpuSeconds();
		const size_t console = out.lines().size();
		std::this_thread::sleep_for(kWindow);
		const uint64_t to = os_gettime_ns();
		Window w;
		w.cpuSeconds = ThreadTimes::now().newThreadsSince(before, baseline) -
			       (HandoffTap::instance().ownCpuSeconds() - tapBefore);
		w.consoleLines = out.lines().size() - console;
		w.seconds = double(to - from) / 1e9;
		const auto &hashes = material().hashes;
		for (const HandoffTap::Picture &p : HandoffTap::instance().pictures()) {
			if (p.ns < from || p.ns >= to)
				continue;
			auto want = p.number ? hashes.find(*p.number) : hashes.end();
			(want != hashes.end() && want->second == p.hash ? w.exactPictures : w.otherPictures)++;
		}
		for (const HandoffTap::Sound &s : HandoffTap::instance().sounds())
			if (s.ns >= from && s.ns < to)
				w.soundFrames += s.frames;
		const auto fromTime = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(from));
		const auto toTime = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(to));
		for (const testsupport::LogLine &line : log.lines())
			if (line.time >= fromTime && line.time < toTime && line.text.rfind(kPrefix, 0) == 0)
				w.logLines++;
		return w;
	}
};

TEST_P(PluginStorm, TinyPacketsLeaveTheGoodStreamAndTheLogAlone)
{
	const StormCase &storm = GetParam();
	const Material &m = material();
	ASSERT_EQ(m.hashes.size(), kLoopFrames) << "the reference decode of the material";
	struct RemoveAtEnd {
		const std::string &path;
		~RemoveAtEnd() { std::remove(path.c_str()); }
	} removeAtEnd{m.videoFile};

	devicesim::DeviceConfig device = deviceConfig(kUdidA, "Storm iPhone");
	device.stream.video = devicesim::StreamConfig::Video::File;
	device.stream.videoFile = m.videoFile;
	device.stream.fps = kStreamFps;
	sim.attach(device);

	const ThreadTimes baseline = ThreadTimes::now(); // the module's threads come after it
	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_TRUE(testsupport::waitUntil([] { return HandoffTap::instance().pictures().size() >= 30; }, 10s))
		<< "no picture";
	std::this_thread::sleep_for(1s); // past the decoders' start

	const Window calm = measure(baseline);
	sim.setStorm(kUdidA, {storm.type, storm.perSecond, 1, storm.intervalMs});
	const Window stormy = measure(baseline);
	sim.setStorm(kUdidA, {storm.type, 0, 1});

	std::cerr << "stream alone:    " << calm << "\n"
		  << "with the storm:  " << stormy << "\n";
	const std::vector<devicesim::StreamSession> sessions = sim.sessions(kUdidA);
	ASSERT_FALSE(sessions.empty());
	const uint64_t stormPackets = sessions.back().stormPackets;
	// A simulator kept from running skips some of the storm; most of it must come.
	EXPECT_GE(double(stormPackets), 0.5 * storm.perSecond * stormy.seconds) << "the storm did not rage";
	ASSERT_GE(calm.fps(), 29) << "the stream alone is not played: " << calm;

	EXPECT_GE(stormy.fps(), 29) << stormy;
	EXPECT_EQ(stormy.otherPictures, 0u) << "pictures that are not the stream's, bit for bit";
	EXPECT_GE(stormy.soundRate(), 47000) << stormy;
	EXPECT_LE(stormy.logPerMinute(), 90) << stormy;
	EXPECT_LE(stormy.consolePerMinute(), 90) << stormy;
	// Both windows in this run, on the same machine under the same load.
	if (kCpuFactor > 0) {
		EXPECT_LE(stormy.cpu(), kCpuFactor * calm.cpu())
			<< "stream alone: " << calm << "; with the storm: " << stormy;
	}
}

INSTANTIATE_TEST_SUITE_P(Storms, PluginStorm,
			 ::testing::Values(StormCase{"Video1000", devicesim::kVideoPacketType, 1000, 10},
					   StormCase{"Video100000", devicesim::kVideoPacketType, 100000, 10},
					   StormCase{"Audio1000", devicesim::kAudioPacketType, 1000, 10},
					   StormCase{"Audio100000", devicesim::kAudioPacketType, 100000, 10},
					   StormCase{"Video100000Spread", devicesim::kVideoPacketType, 100000, 1},
					   StormCase{"Audio100000Spread", devicesim::kAudioPacketType, 100000, 1}),
			 [](const ::testing::TestParamInfo<StormCase> &info) { return std::string(info.param.name); });

} // namespace
