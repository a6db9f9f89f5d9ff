// SPDX-License-Identifier: GPL-2.0-or-later
// bench-cycles: what repeated create/destroy cycles of a streaming source leave
// in the OBS process. Each kind of source runs in an OBS test host of its own
// (the real libobs, headless), both at the same time, so that they share the
// machine's load:
//   - the plug-in, fed by the device simulator, which runs in this (the
//     parent) process, so that its records do not count;
//   - OBS's own Media Source (ffmpeg_source, obs-ffmpeg) playing a local file
//     that the ffmpeg program made of the same access units and a tone.
// One cycle: create the source, put it on the program, wait until libobs has
// taken its first picture, let it stream, take it off and release it, let the
// release settle. The host's resident set is read at the end of each cycle
// (idle) and just before the release (streaming); the report gives both
// against the first cycle's, beside the glibc heap (in use and held) and the
// host's thread count. The level the process is left at is read the same way
// after the first cycle and after the last: once it has been idle for a few
// seconds more (--level-seconds), so that what is given back late (by OBS or
// the module) counts as given back in both. Needs an X display: scripts/bench-scale.sh builds it and
// provides one.

#include "encoded_stream.hpp"

#include "devicesim/simulator.hpp"
#include "obshost/host.hpp"
#include "support/resident_memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <obs.h>
#include <util/platform.h>

extern "C" {
#include <libavutil/log.h>
}

extern char **environ;

namespace {

using namespace std::chrono_literals;

const char kUsage[] = R"(usage: bench-cycles [options]
Create/destroy cycles of a streaming source: the plug-in and OBS's Media
Source, each in an OBS host of its own, at the same time. Prints the host's
resident set after the cycles against its level after the first cycle.
Needs an X display (DISPLAY).

  --cycles N              cycles per source (default 200)
  --size WxH              stream size (default 1920x1080)
  --fps N                 frame rate (default 30)
  --bitrate KBPS          bit rate (default 8000)
  --stream-seconds S      how long each cycle streams after its first picture (default 0.5)
  --settle-seconds S      after each release, before the reading (default 0.3)
  --level-seconds S       after the first and the last cycle, idle before the level is read (default 6)
  --only LIST             plugin, media or both (comma-separated; default both)
  --module PATH           the plug-in module (default: the one built with this program)
  --data PATH             its data folder
  --cache DIR             where the encoded streams and the media file are kept
)";

constexpr const char *kPluginId = "lumavey-source";
constexpr const char *kMediaSourceId = "ffmpeg_source";
constexpr const char *kUdid = "00008101-000E2E00000C0C01";
constexpr double kFirstPictureTimeout = 15;

struct Options {
	int cycles = 200, width = 1920, height = 1080, fps = 30, kbps = 8000;
	double streamSeconds = 0.5, settleSeconds = 0.3, levelSeconds = 6;
	std::vector<std::string> kinds{"plugin", "media"};
	std::string module = LUMAVEY_MODULE_PATH, data = LUMAVEY_MODULE_DATA_PATH, cache = CYCLES_CACHE_DIR;
	// Child mode: the kind to cycle, the file for the results, the stream or media file.
	std::string child, out, input;
};

std::optional<Options> parse(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		if (arg == "--help" || arg == "-h") {
			fputs(kUsage, stdout);
			exit(0);
		}
		if (i + 1 >= argc) {
			fprintf(stderr, "bench-cycles: %s needs a value\n%s", arg.c_str(), kUsage);
			return std::nullopt;
		}
		const std::string value = argv[++i];
		bool good = true;
		if (arg == "--cycles") {
			o.cycles = std::atoi(value.c_str());
		} else if (arg == "--size") {
			good = std::sscanf(value.c_str(), "%dx%d", &o.width, &o.height) == 2 && o.width >= 64 &&
			       o.height >= 64 && o.width % 2 == 0 && o.height % 2 == 0;
		} else if (arg == "--fps") {
			o.fps = std::atoi(value.c_str());
		} else if (arg == "--bitrate") {
			o.kbps = std::atoi(value.c_str());
		} else if (arg == "--stream-seconds") {
			o.streamSeconds = std::atof(value.c_str());
		} else if (arg == "--settle-seconds") {
			o.settleSeconds = std::atof(value.c_str());
		} else if (arg == "--level-seconds") {
			o.levelSeconds = std::atof(value.c_str());
		} else if (arg == "--only") {
			o.kinds.clear();
			std::stringstream list(value);
			for (std::string item; std::getline(list, item, ',');) {
				good = good && (item == "plugin" || item == "media");
				o.kinds.push_back(item);
			}
		} else if (arg == "--module") {
			o.module = value;
		} else if (arg == "--data") {
			o.data = value;
		} else if (arg == "--cache") {
			o.cache = value;
		} else if (arg == "--child") {
			o.child = value;
		} else if (arg == "--out") {
			o.out = value;
		} else if (arg == "--input") {
			o.input = value;
		} else {
			fprintf(stderr, "bench-cycles: unknown option %s\n%s", arg.c_str(), kUsage);
			return std::nullopt;
		}
		if (!good) {
			fprintf(stderr, "bench-cycles: bad value for %s: %s\n", arg.c_str(), value.c_str());
			return std::nullopt;
		}
	}
	if (o.cycles < 1 || o.fps <= 0 || o.kbps <= 0 || o.streamSeconds < 0 || o.settleSeconds < 0 ||
	    o.levelSeconds < 0 || o.kinds.empty()) {
		fprintf(stderr, "bench-cycles: cycles, rates and sizes must be positive\n");
		return std::nullopt;
	}
	return o;
}

double seconds(std::chrono::steady_clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

void sleepFor(double s)
{
	std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

double loadAverage()
{
	double one = 0;
	if (FILE *file = fopen("/proc/loadavg", "r")) {
		if (fscanf(file, "%lf", &one) != 1)
			one = 0;
		fclose(file);
	}
	return one;
}

// ---- the child: one OBS host cycling one kind of source ----

// What one cycle leaves, read at its end.
struct Reading {
	int cycle = 0;
	double firstPicture = 0; // seconds from the creation
	double streamingMb = 0;  // RSS just before the release
	double idleMb = 0;       // RSS after the release has settled
	double heapInUseMb = 0;  // glibc: bytes in use (mallinfo2's uordblks + hblkhd)
	double heapHeldMb = 0;   // glibc: bytes it holds from the system (arena + hblkhd)
	int threads = 0;
	bool pictured = false;
};

int threadCount()
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("Threads:", 0) == 0)
			return std::atoi(line.c_str() + 8);
	return 0;
}

void readHeap(Reading &r)
{
	if constexpr (testsupport::kGlibcMalloc) {
		const struct mallinfo2 info = mallinfo2();
		r.heapInUseMb = static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
		r.heapHeldMb = static_cast<double>(info.arena + info.hblkhd) / (1 << 20);
	}
}

// Anonymous private mappings of at least 8 MiB resident (glibc's heaps of
// threads among them): how many, and their resident MiB in all.
std::pair<int, double> largeAnonymousMappings()
{
	std::ifstream smaps("/proc/self/smaps");
	int count = 0;
	double total = 0;
	bool anonymous = false;
	for (std::string line; std::getline(smaps, line);) {
		// A mapping's line, "start-end perms offset dev inode [path]", is
		// anonymous when it has no path; its fields' lines ("Rss: ...")
		// follow it.
		std::istringstream fields(line);
		std::string range, perms, offset, dev, inode, path;
		fields >> range >> perms >> offset >> dev >> inode >> path;
		if (range.find('-') != std::string::npos &&
		    range.find_first_not_of("0123456789abcdef-") == std::string::npos) {
			anonymous = path.empty();
			continue;
		}
		if (anonymous && line.rfind("Rss:", 0) == 0) {
			const double mb = std::atof(line.c_str() + 4) / 1024;
			if (mb >= 8) {
				count++;
				total += mb;
			}
		}
	}
	return {count, total};
}

obs_source_t *createCycled(obshost::Host &host, const Options &o, int cycle)
{
	obs_data_t *settings = obs_data_create();
	const std::string name = o.child + " " + std::to_string(cycle);
	if (o.child == "plugin") {
		obs_data_set_string(settings, "setting_device_uuid", kUdid);
		obs_data_set_int(settings, "latency", 1);
	} else {
		obs_data_set_bool(settings, "is_local_file", true);
		obs_data_set_string(settings, "local_file", o.input.c_str());
		obs_data_set_bool(settings, "looping", true);
		obs_data_set_bool(settings, "hw_decode", false);
	}
	obs_source_t *source = host.createSource(o.child == "plugin" ? kPluginId : kMediaSourceId, name, settings);
	obs_data_release(settings);
	return source;
}

int runChild(const Options &o)
{
	FILE *out = fopen(o.out.c_str(), "w");
	if (!out)
		return 1;
	obshost::Host host(
		{static_cast<uint32_t>(o.width), static_cast<uint32_t>(o.height), static_cast<uint32_t>(o.fps), 48000});
	const bool loaded =
		o.child == "plugin" ? host.loadModule(o.module, o.data) : host.loadSystemModule("obs-ffmpeg");
	if (!host.ok() || !loaded) {
		fprintf(stderr, "bench-cycles: libobs or the %s module did not start\n", o.child.c_str());
		return 1;
	}
	// The host keeps as little of the program as it can: its copies are not the sources'.
	host.setKeepFrames(1);
	host.setKeepAudio(1);

	for (int cycle = 1; cycle <= o.cycles; cycle++) {
		Reading r;
		r.cycle = cycle;
		const auto created = std::chrono::steady_clock::now();
		obs_source_t *source = createCycled(host, o, cycle);
		if (source) {
			host.setProgram(source);
			const auto giveUp = created + std::chrono::duration<double>(kFirstPictureTimeout);
			while (obs_source_get_width(source) == 0 && std::chrono::steady_clock::now() < giveUp)
				std::this_thread::sleep_for(5ms);
			r.pictured = obs_source_get_width(source) > 0;
			r.firstPicture = seconds(std::chrono::steady_clock::now() - created);
			if (r.pictured)
				sleepFor(o.streamSeconds);
			r.streamingMb = testsupport::residentMb();
			host.setProgram(nullptr);
			host.releaseSource(source);
		}
		sleepFor(o.settleSeconds);
		r.idleMb = testsupport::residentMb();
		readHeap(r);
		r.threads = threadCount();
		fprintf(out, "cycle %d %d %.3f %.1f %.1f %.1f %.1f %d\n", r.cycle, r.pictured ? 1 : 0, r.firstPicture,
			r.streamingMb, r.idleMb, r.heapInUseMb, r.heapHeldMb, r.threads);
		if (cycle == 1 || cycle == o.cycles) {
			sleepFor(o.levelSeconds);
			fprintf(out, "level %d %.1f\n", cycle, testsupport::residentMb());
			const auto [count, mb] = largeAnonymousMappings();
			fprintf(out, "mappings %d %d %.1f\n", cycle, count, mb);
		}
		fflush(out);
	}
	fclose(out);
	return 0;
}

// ---- the parent: the simulator, the two hosts, the report ----

struct Results {
	std::string kind;
	std::vector<Reading> readings;
	std::map<int, std::pair<int, double>> mappings; // cycle -> count, MiB
	std::map<int, double> levels;                   // cycle -> RSS MiB, idle for --level-seconds
	int status = -1;
};

Results readResults(const std::string &kind, const std::string &path, int status)
{
	Results results;
	results.kind = kind;
	results.status = status;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		std::string tag;
		fields >> tag;
		if (tag == "cycle") {
			Reading r;
			int pictured = 0;
			fields >> r.cycle >> pictured >> r.firstPicture >> r.streamingMb >> r.idleMb >> r.heapInUseMb >>
				r.heapHeldMb >> r.threads;
			r.pictured = pictured != 0;
			results.readings.push_back(r);
		} else if (tag == "level") {
			int cycle = 0;
			double mb = 0;
			fields >> cycle >> mb;
			results.levels[cycle] = mb;
		} else if (tag == "mappings") {
			int cycle = 0, count = 0;
			double mb = 0;
			fields >> cycle >> count >> mb;
			results.mappings[cycle] = {count, mb};
		}
	}
	return results;
}

pid_t spawnChild(const char *self, const Options &o, const std::string &kind, const std::string &input,
		 const std::string &out)
{
	const std::vector<std::string> args = {self,
					       "--child",
					       kind,
					       "--out",
					       out,
					       "--input",
					       input,
					       "--cycles",
					       std::to_string(o.cycles),
					       "--size",
					       std::to_string(o.width) + "x" + std::to_string(o.height),
					       "--fps",
					       std::to_string(o.fps),
					       "--bitrate",
					       std::to_string(o.kbps),
					       "--stream-seconds",
					       std::to_string(o.streamSeconds),
					       "--settle-seconds",
					       std::to_string(o.settleSeconds),
					       "--level-seconds",
					       std::to_string(o.levelSeconds),
					       "--module",
					       o.module,
					       "--data",
					       o.data};
	std::vector<char *> argv;
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	pid_t pid = -1;
	if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
		return -1;
	return pid;
}

void printResults(const Results &r, int cycles, double levelSeconds)
{
	if (r.readings.empty()) {
		printf("  %-13s no cycle completed (host exit status %d)\n", r.kind.c_str(), r.status);
		return;
	}
	const Reading &first = r.readings.front();
	const Reading &last = r.readings.back();
	double maxIdle = 0, maxStreaming = 0;
	int unpictured = 0;
	std::vector<double> firstPictures;
	for (const Reading &x : r.readings) {
		maxIdle = std::max(maxIdle, x.idleMb);
		maxStreaming = std::max(maxStreaming, x.streamingMb);
		unpictured += x.pictured ? 0 : 1;
		firstPictures.push_back(x.firstPicture);
	}
	std::sort(firstPictures.begin(), firstPictures.end());
	printf("  %-13s %d/%d cycles, %d without a picture; first picture p50 %.2f s, max %.2f s\n", r.kind.c_str(),
	       static_cast<int>(r.readings.size()), cycles, unpictured, firstPictures[firstPictures.size() / 2],
	       firstPictures.back());
	if (r.levels.size() == 2)
		printf("    level left    cycle 1 %7.1f MB, last %7.1f MB: %+7.1f MB (RSS idle for %.0f s more)\n",
		       r.levels.begin()->second, r.levels.rbegin()->second,
		       r.levels.rbegin()->second - r.levels.begin()->second, levelSeconds);
	printf("    idle RSS      cycle 1 %7.1f MB, last %7.1f MB: %+7.1f MB (max %+.1f)\n", first.idleMb, last.idleMb,
	       last.idleMb - first.idleMb, maxIdle - first.idleMb);
	printf("    streaming RSS cycle 1 %7.1f MB, last %7.1f MB: %+7.1f MB (max %+.1f)\n", first.streamingMb,
	       last.streamingMb, last.streamingMb - first.streamingMb, maxStreaming - first.streamingMb);
	if constexpr (testsupport::kGlibcMalloc)
		printf("    glibc heap    in use %.1f -> %.1f MB, held %.1f -> %.1f MB\n", first.heapInUseMb,
		       last.heapInUseMb, first.heapHeldMb, last.heapHeldMb);
	printf("    threads       %d -> %d (idle)\n", first.threads, last.threads);
	if (r.mappings.size() == 2) {
		const auto &a = r.mappings.begin()->second;
		const auto &b = r.mappings.rbegin()->second;
		printf("    anonymous mappings of 8 MiB or more resident: %d (%.1f MB) -> %d (%.1f MB)\n", a.first,
		       a.second, b.first, b.second);
	}
	printf("    idle RSS over cycle 1 by cycle:");
	for (const Reading &x : r.readings)
		if (x.cycle == 10 || x.cycle % 25 == 0 || &x == &last)
			printf(" %d:%+.0f", x.cycle, x.idleMb - first.idleMb);
	printf("\n");
}

int runParent(const Options &o, const char *self)
{
	av_log_set_level(AV_LOG_ERROR);
	const int loopFrames = 10 * o.fps;
	const auto stream =
		e2e::EncodedStream::loadOrEncode(o.width, o.height, o.fps, o.kbps, o.fps, loopFrames, o.cache);
	if (!stream) {
		fprintf(stderr, "bench-cycles: cannot encode the stream into %s\n", o.cache.c_str());
		return 1;
	}
	// The Media Source's file: the same access units and a tone, muxed by the ffmpeg program.
	const std::string mediaFile = stream->path + ".mp4";
	if (access(mediaFile.c_str(), R_OK) != 0) {
		const std::string command = "ffmpeg -nostdin -loglevel error -y -f h264 -framerate " +
					    std::to_string(o.fps) + " -i '" + stream->path +
					    "' -f lavfi -i sine=frequency=1000:sample_rate=48000 -map 0:v -map 1:a "
					    "-c:v copy -c:a aac -b:a 128k -shortest '" +
					    mediaFile + ".partial.mp4' && mv '" + mediaFile + ".partial.mp4' '" +
					    mediaFile + "'";
		if (std::system(command.c_str()) != 0) {
			fprintf(stderr, "bench-cycles: the ffmpeg program could not make %s\n", mediaFile.c_str());
			return 1;
		}
	}

	devicesim::Simulator sim;
	devicesim::DeviceConfig device;
	device.udid = kUdid;
	device.name = "Cycles iPhone";
	device.stream.video = devicesim::StreamConfig::Video::File;
	device.stream.videoFile = stream->path;
	device.stream.audio = devicesim::StreamConfig::Audio::Tone;
	device.stream.width = stream->width;
	device.stream.height = stream->height;
	device.stream.fps = stream->fps;
	device.stream.bitrateKbps = stream->kbps;
	device.stream.keyframeInterval = stream->keyint;
	sim.attach(device);
	setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);

	const double loadBefore = loadAverage();
	const auto started = std::chrono::steady_clock::now();
	std::vector<std::pair<std::string, pid_t>> children;
	std::map<std::string, std::string> outs;
	for (const std::string &kind : o.kinds) {
		outs[kind] = o.cache + "/cycles-" + kind + "-" + std::to_string(getpid()) + ".txt";
		const pid_t pid = spawnChild(self, o, kind, kind == "plugin" ? stream->path : mediaFile, outs[kind]);
		if (pid < 0) {
			fprintf(stderr, "bench-cycles: cannot start the %s host\n", kind.c_str());
			return 1;
		}
		children.emplace_back(kind, pid);
	}
	fprintf(stderr, "bench-cycles: %d cycles of each of %zu sources, in hosts of their own\n", o.cycles,
		children.size());
	std::vector<Results> all;
	for (const auto &[kind, pid] : children) {
		int status = 0;
		waitpid(pid, &status, 0);
		all.push_back(readResults(kind, outs[kind], WIFEXITED(status) ? WEXITSTATUS(status) : -1));
		std::remove(outs[kind].c_str());
		if (all.back().status == 0)
			std::remove((outs[kind] + ".log").c_str());
		else
			fprintf(stderr, "bench-cycles: the %s host failed; its log: %s.log\n", kind.c_str(),
				outs[kind].c_str());
		// The simulator's records of the sessions are not needed here.
		sim.clearRecords();
	}
	const double elapsed = seconds(std::chrono::steady_clock::now() - started);

	printf("create/destroy cycles, %dx%d@%d at %d kbit/s (real %.0f), %.1f s streaming and %.1f s settling per cycle\n",
	       stream->width, stream->height, stream->fps, stream->kbps, stream->realKbps(), o.streamSeconds,
	       o.settleSeconds);
	printf("  machine: %u cores, load average (1 min) %.1f before, %.1f after; %.0f s in all\n",
	       std::thread::hardware_concurrency(), loadBefore, loadAverage(), elapsed);
	bool complete = true;
	for (const Results &r : all) {
		printResults(r, o.cycles, o.levelSeconds);
		complete = complete && static_cast<int>(r.readings.size()) == o.cycles && r.status == 0;
	}
	const Results *plugin = nullptr, *media = nullptr;
	for (const Results &r : all)
		(r.kind == "plugin" ? plugin : media) = r.readings.empty() ? nullptr : &r;
	auto grown = [](const Results &r) {
		return r.levels.size() == 2 ? r.levels.rbegin()->second - r.levels.begin()->second : 0.0;
	};
	if (plugin && media)
		printf("  level left: plug-in %+.1f MB, Media Source %+.1f MB: plug-in - Media Source %+.1f MB\n",
		       grown(*plugin), grown(*media), grown(*plugin) - grown(*media));
	return complete ? 0 : 3;
}

} // namespace

int main(int argc, char **argv)
{
	const auto parsed = parse(argc, argv);
	if (!parsed)
		return 2;
	if (!parsed->child.empty()) {
		// libobs's and the plug-in's chatter stays out of the parent's report:
		// its log goes beside the results.
		if (!freopen("/dev/null", "w", stdout) || !freopen((parsed->out + ".log").c_str(), "w", stderr))
			return 1;
		av_log_set_level(AV_LOG_ERROR);
		return runChild(*parsed);
	}
	return runParent(*parsed, argv[0]);
}
