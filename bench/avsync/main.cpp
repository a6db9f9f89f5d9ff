// SPDX-License-Identifier: GPL-2.0-or-later
// A/V sync of the plug-in at OBS's output, over minutes. The module runs in
// the real libobs (the test host, headless under X), fed through the real
// libusbmuxd by the device simulator, whose tone is a 50 ms burst at every
// whole second of device time and whose picture carries its frame number.
// The program's raw video callback gives the libobs time of the first frame
// showing each number, the raw audio callback of mix 0 the libobs time of
// each burst's onset; offset(s) = onset of second s - time of the picture
// due at second s. The steady part is libobs's buffering (and the AAC
// encoder's priming, 1024 samples); what must stay small is its change.
//
// For each device clock (--skews, in percent fast) and each latency mode
// (--modes), one source for --minutes; figures on standard output, one line
// per offset with --csv DIR.

#include "audio_handoff_recorder.hpp"
#include "avsync/offset_summary.hpp"
#include "avsync/sync_meter.hpp"
#include "devicesim/simulator.hpp"
#include "log_counter.hpp"
#include "obshost/host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <obs.h>
#include <util/platform.h>

namespace {

using namespace std::chrono_literals;

constexpr const char *kPluginId = "lumavey-source";
constexpr const char *kUdid = "00008030-00AV5YNC00000001";
constexpr uint32_t kSampleRate = 48000;
// libobs's lines about audio timestamps it did not follow: past its
// smoothing threshold (debug level), and jumps it treats as a new start.
constexpr const char *kSmoothingLine = "Audio timestamp for";
constexpr const char *kJumpLine = "Timestamp for source";
// libobs growing its audio buffering by a tick: a source's sound reached it
// after the mix of the window where its sample count places it.
constexpr const char *kBufferingLine = "adding ";

struct Options {
	double seconds = 600;
	std::vector<int> modes = {1, 0}; // latency setting: 1 Low, 0 Normal
	std::vector<double> skews = {0, 0.03};
	int canvasWidth = 640, canvasHeight = 360, canvasFps = 120;
	int width = 640, height = 360, fps = 30, kbps = 800;
	double skip = 5;
	// Hiccups of the stream (USB or a busy device): every hiccupEvery
	// seconds nothing is sent for hiccupMs, then what fell due goes at once.
	int hiccupMs = 0;
	double hiccupEvery = 30;
	bool fixedAudioBuffering = false;
	std::string csv, log;
	std::string module = LUMAVEY_MODULE_PATH, data = LUMAVEY_MODULE_DATA_PATH;
};

void usage()
{
	fprintf(stderr, R"(usage: bench-avsync [options]
  --minutes N        per configuration (default 10)
  --seconds N        the same in seconds
  --modes LIST       low,normal (default both)
  --skews LIST       device clock fast by these percentages (default 0,0.03; negative: slow)
  --canvas WxH@FPS   OBS canvas (default 640x360@120: the camera picture unscaled, a fine grid
                     for the picture times)
  --stream WxH@FPS   the simulated camera (default 640x360@30)
  --skip S           device seconds left out at the start (default 5)
  --hiccup MS[,EVERY] the stream stops for MS ms every EVERY s (default 30), then catches up
  --csv DIR          write each configuration's offsets to DIR/avsync-MODE-SKEW.csv
  --log PATH         write libobs's log there
  --fixed-audio-buffering  libobs's audio buffering fixed (OBS's low latency audio buffering
                     mode) instead of growing by a tick whenever a source's sound comes late
)");
}

template<typename T>
std::vector<T> parseList(const std::string &text)
{
	std::vector<T> out;
	std::stringstream in(text);
	std::string item;
	while (std::getline(in, item, ','))
		if (!item.empty()) {
			if constexpr (std::is_same_v<T, double>)
				out.push_back(std::atof(item.c_str()));
			else
				out.push_back(item);
		}
	return out;
}

bool parseFormat(const std::string &text, int &w, int &h, int &fps)
{
	return sscanf(text.c_str(), "%dx%d@%d", &w, &h, &fps) == 3 && w > 0 && h > 0 && fps > 0;
}

bool parse(int argc, char **argv, Options &o)
{
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		auto need = [&]() -> std::string {
			if (i + 1 >= argc) {
				fprintf(stderr, "bench-avsync: %s needs a value\n", a.c_str());
				exit(2);
			}
			return argv[++i];
		};
		if (a == "--minutes") {
			o.seconds = std::atof(need().c_str()) * 60;
		} else if (a == "--seconds") {
			o.seconds = std::atof(need().c_str());
		} else if (a == "--modes") {
			o.modes.clear();
			for (const std::string &m : parseList<std::string>(need())) {
				if (m != "low" && m != "normal")
					return false;
				o.modes.push_back(m == "low" ? 1 : 0);
			}
		} else if (a == "--skews") {
			o.skews = parseList<double>(need());
		} else if (a == "--canvas") {
			if (!parseFormat(need(), o.canvasWidth, o.canvasHeight, o.canvasFps))
				return false;
		} else if (a == "--stream") {
			if (!parseFormat(need(), o.width, o.height, o.fps))
				return false;
		} else if (a == "--skip") {
			o.skip = std::atof(need().c_str());
		} else if (a == "--hiccup") {
			const std::string v = need();
			o.hiccupMs = std::atoi(v.c_str());
			if (auto comma = v.find(','); comma != std::string::npos)
				o.hiccupEvery = std::atof(v.c_str() + comma + 1);
			if (o.hiccupMs < 0 || o.hiccupMs > 900 || o.hiccupEvery < 1)
				return false;
		} else if (a == "--csv") {
			o.csv = need();
		} else if (a == "--fixed-audio-buffering") {
			o.fixedAudioBuffering = true;
		} else if (a == "--log") {
			o.log = need();
		} else if (a == "--help") {
			usage();
			exit(0);
		} else {
			return false;
		}
	}
	return o.seconds > 0 && !o.modes.empty() && !o.skews.empty();
}

struct ObsDataDeleter {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};

const char *modeName(int latency)
{
	return latency == 1 ? "Low" : "Normal";
}

// The plug-in's own audio timestamps, as handed to libobs: how far they move
// from the sample count over the run (following the host clock, they move by
// the device clock's skew), their steps (a block whose timestamp is not the
// previous one's plus its duration, by more than 1 ms) and where they stand
// against the time of the call.
struct HandoffFigures {
	size_t blocks = 0;
	double movedFromCountMs = 0; // last timestamp - (first + duration of the blocks between)
	size_t steps = 0;
	std::vector<std::pair<double, double>> largestSteps; // (seconds from the first block, ms), largest first
	double leadP50Ms = 0, leadMinMs = 0, leadMaxMs = 0;  // timestamp - call time
	// Paired with the simulator's audio packets (one block each, in order):
	// how late the simulator wrote each packet against its due time, and
	// from that write to the hand-over (reception, queue, decoding).
	bool paired = false;
	double senderLateP50Ms = 0, senderLateP99Ms = 0, senderLateMaxMs = 0;
	double transitP50Ms = 0, transitP99Ms = 0, transitMaxMs = 0;
	struct Late {
		double at, lateMs, senderMs, transitMs; // seconds from the first block; hand-off - timestamp
	};
	std::vector<Late> latest; // the blocks handed over latest against their timestamps
};

double percentile(std::vector<double> values, double p)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

void pairWithSends(HandoffFigures &f, const std::vector<avsyncbench::AudioHandoffRecorder::Block> &blocks,
		   const std::vector<devicesim::SentAudio> &sends)
{
	auto ns = [](devicesim::Clock::time_point t) {
		return static_cast<double>(
			std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
	};
	const size_t n = std::min(blocks.size(), sends.size());
	if (n == 0)
		return;
	f.paired = true;
	std::vector<double> sender, transit;
	std::vector<HandoffFigures::Late> late;
	for (size_t i = 0; i < n; i++) {
		const double calledNs = static_cast<double>(blocks[i].calledNs);
		sender.push_back((ns(sends[i].sent) - ns(sends[i].due)) / 1e6);
		transit.push_back((calledNs - ns(sends[i].sent)) / 1e6);
		late.push_back({static_cast<double>(blocks[i].timestampNs - blocks.front().timestampNs) / 1e9,
				(calledNs - static_cast<double>(blocks[i].timestampNs)) / 1e6, sender.back(),
				transit.back()});
	}
	f.senderLateP50Ms = percentile(sender, 0.5);
	f.senderLateP99Ms = percentile(sender, 0.99);
	f.senderLateMaxMs = percentile(sender, 1);
	f.transitP50Ms = percentile(transit, 0.5);
	f.transitP99Ms = percentile(transit, 0.99);
	f.transitMaxMs = percentile(transit, 1);
	std::sort(late.begin(), late.end(), [](const auto &a, const auto &b) { return a.lateMs > b.lateMs; });
	late.resize(std::min<size_t>(late.size(), 5));
	f.latest = late;
}

HandoffFigures handoffFigures(const std::vector<avsyncbench::AudioHandoffRecorder::Block> &blocks)
{
	HandoffFigures f;
	f.blocks = blocks.size();
	if (blocks.empty() || blocks.front().sampleRate == 0)
		return f;
	const double rate = blocks.front().sampleRate;
	double counted = 0; // ns of audio before the current block
	std::vector<double> leads;
	std::vector<std::pair<double, double>> steps;
	for (size_t i = 0; i < blocks.size(); i++) {
		const auto &b = blocks[i];
		leads.push_back((static_cast<double>(b.timestampNs) - static_cast<double>(b.calledNs)) / 1e6);
		if (i > 0) {
			const auto &prev = blocks[i - 1];
			const double step = (static_cast<double>(b.timestampNs) -
					     static_cast<double>(prev.timestampNs) - prev.frames / rate * 1e9) /
					    1e6;
			if (std::abs(step) > 1.0)
				steps.emplace_back(
					static_cast<double>(b.timestampNs - blocks.front().timestampNs) / 1e9, step);
			counted += prev.frames / rate * 1e9;
		}
	}
	f.movedFromCountMs =
		(static_cast<double>(blocks.back().timestampNs - blocks.front().timestampNs) - counted) / 1e6;
	f.steps = steps.size();
	std::sort(steps.begin(), steps.end(),
		  [](const auto &a, const auto &b) { return std::abs(a.second) > std::abs(b.second); });
	steps.resize(std::min<size_t>(steps.size(), 5));
	f.largestSteps = steps;
	std::sort(leads.begin(), leads.end());
	f.leadMinMs = leads.front();
	f.leadMaxMs = leads.back();
	f.leadP50Ms = leads[leads.size() / 2];
	return f;
}

struct Result {
	std::string name;
	avsync::OffsetSummary summary;
	size_t streams = 0, smoothingLines = 0, jumpLines = 0, bufferingLines = 0;
	HandoffFigures handoff;
};

// One configuration: a fresh source of the plug-in on the program, measured
// for o.seconds from its first picture.
Result measure(const Options &o, obshost::Host &host, devicesim::Simulator &sim, avsync::SyncMeter &meter,
	       const e2e::LogCounter &log, int latency, double skewPercent)
{
	Result r;
	char name[128];
	snprintf(name, sizeof(name), "plug-in %s, device clock %+.3f %%%s", modeName(latency), skewPercent,
		 o.hiccupMs ? (", hiccups of " + std::to_string(o.hiccupMs) + " ms").c_str() : "");
	r.name = name;
	fprintf(stderr, "measuring %s for %.0f s\n", name, o.seconds);

	devicesim::StreamConfig stream;
	stream.width = o.width;
	stream.height = o.height;
	stream.fps = o.fps;
	stream.bitrateKbps = o.kbps;
	stream.keyframeInterval = o.fps;
	stream.toneMarks = true;
	stream.sampleRate = static_cast<int>(kSampleRate);
	stream.paceScale = 1.0 / (1.0 + skewPercent / 100.0);
	sim.setStreamConfig(kUdid, stream);
	sim.clearRecords();
	meter.reset();

	std::unique_ptr<obs_data_t, ObsDataDeleter> settings(obs_data_create());
	obs_data_set_string(settings.get(), "setting_device_uuid", kUdid);
	obs_data_set_int(settings.get(), "latency", latency);
	const uint64_t from = os_gettime_ns();
	avsyncbench::AudioHandoffRecorder::instance().start();
	obs_source_t *source = host.createSource(kPluginId, "plug-in", settings.get());
	if (!source) {
		avsyncbench::AudioHandoffRecorder::instance().stop();
		return r;
	}
	host.setProgram(source);

	for (int i = 0; i < 300 && meter.picturesSeen() == 0; i++)
		std::this_thread::sleep_for(50ms);
	if (meter.picturesSeen() == 0) {
		fprintf(stderr, "  no picture within 15 s\n");
	} else {
		const auto start = std::chrono::steady_clock::now();
		const auto end = start + std::chrono::duration<double>(o.seconds + o.skip);
		auto nextReport = start + 60s;
		const auto hiccupPeriod = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
			std::chrono::duration<double>(o.hiccupEvery));
		auto nextHiccup = start + hiccupPeriod;
		while (std::chrono::steady_clock::now() < end) {
			std::this_thread::sleep_for(o.hiccupMs ? 20ms : 200ms);
			if (o.hiccupMs && std::chrono::steady_clock::now() >= nextHiccup) {
				nextHiccup += hiccupPeriod;
				sim.setStalled(kUdid, true, true);
				std::this_thread::sleep_for(std::chrono::milliseconds(o.hiccupMs));
				sim.setStalled(kUdid, false, true);
			}
			if (std::chrono::steady_clock::now() >= nextReport) {
				nextReport += 60s;
				const auto sent = sim.sentFrames(kUdid);
				if (!sent.empty()) {
					auto offsets = meter.offsets(sent.front().frameNumber, o.fps);
					if (!offsets.empty())
						fprintf(stderr, "  %3.0f s: offset %.1f ms (%zu marks paired)\n",
							static_cast<double>(offsets.back().second),
							offsets.back().offsetMs, offsets.size());
				}
			}
		}
		// The last marks come out of libobs's audio buffering a little later.
		std::this_thread::sleep_for(1s);
	}
	host.setProgram(nullptr);
	const uint64_t to = os_gettime_ns();
	const auto blocks = avsyncbench::AudioHandoffRecorder::instance().stop();
	r.handoff = handoffFigures(blocks);
	pairWithSends(r.handoff, blocks, sim.sentAudio(kUdid));

	const auto sent = sim.sentFrames(kUdid);
	r.streams = sim.sessions(kUdid).size();
	host.releaseSource(source);
	if (sent.empty())
		return r;
	const auto offsets = meter.offsets(sent.front().frameNumber, o.fps);
	r.summary = avsync::summarize(offsets, o.skip);
	r.smoothingLines = log.count(kSmoothingLine, from, to);
	r.jumpLines = log.count(kJumpLine, from, to);
	r.bufferingLines = log.count(kBufferingLine, from, to);

	if (!o.csv.empty()) {
		std::error_code ignored; // fopen below reports a folder that cannot be made
		std::filesystem::create_directories(o.csv, ignored);
		char path[512];
		snprintf(path, sizeof(path), "%s/avsync-%s-%+.3f.csv", o.csv.c_str(), latency == 1 ? "low" : "normal",
			 skewPercent);
		if (FILE *f = fopen(path, "w")) {
			fprintf(f, "second,video_ns,audio_ns,offset_ms\n");
			for (const auto &off : offsets)
				fprintf(f, "%u,%llu,%llu,%.3f\n", off.second,
					static_cast<unsigned long long>(off.videoNs),
					static_cast<unsigned long long>(off.audioNs), off.offsetMs);
			fclose(f);
		} else {
			fprintf(stderr, "bench-avsync: cannot write %s\n", path);
		}
		snprintf(path, sizeof(path), "%s/avsync-%s-%+.3f-handoff.csv", o.csv.c_str(),
			 latency == 1 ? "low" : "normal", skewPercent);
		if (FILE *f = fopen(path, "w")) {
			fprintf(f, "called_ns,timestamp_ns,frames\n");
			for (const auto &b : blocks)
				fprintf(f, "%llu,%llu,%u\n", static_cast<unsigned long long>(b.calledNs),
					static_cast<unsigned long long>(b.timestampNs), b.frames);
			fclose(f);
		}
	}
	// The next configuration starts on a fresh connection.
	std::this_thread::sleep_for(1s);
	return r;
}

void print(const Result &r)
{
	const auto &s = r.summary;
	printf("%s\n", r.name.c_str());
	if (s.count == 0) {
		printf("  no offsets measured (streams opened: %zu)\n", r.streams);
		return;
	}
	printf("  offsets: %zu over %.0f s of device time (streams opened: %zu)\n", s.count, s.spanSeconds, r.streams);
	printf("  start %.1f ms, end %.1f ms, min %.1f ms, max %.1f ms\n", s.startMs, s.endMs, s.minMs, s.maxMs);
	printf("  drift (end - start) %+.1f ms, fitted slope %+.2f ms/min, range (max - min) %.1f ms\n", s.driftMs,
	       s.slopeMsPerMinute, s.maxMs - s.minMs);
	printf("  minute means (ms):");
	for (double m : s.minuteMeansMs)
		printf(" %.1f", m);
	printf("\n  libobs: %zu audio timestamps past its smoothing threshold, %zu timestamp jumps, %zu audio "
	       "buffering steps\n",
	       r.smoothingLines, r.jumpLines, r.bufferingLines);
	const auto &h = r.handoff;
	printf("  plug-in audio timestamps: %zu blocks, moved %+.1f ms from the sample count, %zu steps over 1 ms",
	       h.blocks, h.movedFromCountMs, h.steps);
	for (const auto &[at, ms] : h.largestSteps)
		printf("%s%+.1f ms at %.0f s", &at == &h.largestSteps.front().first ? " (" : ", ", ms, at);
	printf("%s\n  timestamp - hand-off: p50 %+.1f ms, min %+.1f ms, max %+.1f ms\n",
	       h.largestSteps.empty() ? "" : ")", h.leadP50Ms, h.leadMinMs, h.leadMaxMs);
	if (h.paired) {
		printf("  simulator's audio writes late against due: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
		       h.senderLateP50Ms, h.senderLateP99Ms, h.senderLateMaxMs);
		printf("  write to hand-off: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", h.transitP50Ms, h.transitP99Ms,
		       h.transitMaxMs);
		printf("  latest hand-offs against their timestamps (at s: late = simulator's + transit, ms):");
		for (const auto &l : h.latest)
			printf(" %.0f: %.1f = %.1f + %.1f,", l.at, l.lateMs, l.senderMs, l.transitMs);
		printf("\n");
	}
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	if (!parse(argc, argv, o)) {
		usage();
		return 2;
	}

	// Declared before the host: libobs logs until its shutdown is over.
	e2e::LogCounter log({kSmoothingLine, kJumpLine, kBufferingLine}, o.log);
	devicesim::Simulator sim;
	setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
	obshost::Host host({static_cast<uint32_t>(o.canvasWidth), static_cast<uint32_t>(o.canvasHeight),
			    static_cast<uint32_t>(o.canvasFps), kSampleRate, o.fixedAudioBuffering});
	if (!host.ok() || !host.loadModule(o.module, o.data)) {
		fprintf(stderr, "bench-avsync: libobs or the plug-in did not start\n");
		return 1;
	}
	devicesim::DeviceConfig device;
	device.udid = kUdid;
	device.name = "Sync iPhone";
	sim.attach(device);

	printf("A/V offset at the program output (audio - video; positive: sound later than picture)\n");
	printf("canvas %dx%d at %d fps, camera %dx%d at %d fps, %.0f s per configuration\n\n", o.canvasWidth,
	       o.canvasHeight, o.canvasFps, o.width, o.height, o.fps, o.seconds);
	bool all = true;
	{
		avsync::SyncMeter meter(host, kSampleRate);
		for (double skew : o.skews)
			for (int latency : o.modes) {
				const Result r = measure(o, host, sim, meter, log, latency, skew);
				print(r);
				fflush(stdout);
				all = all && r.summary.count > 0;
			}
	}
	return all ? 0 : 3;
}
