// SPDX-License-Identifier: GPL-2.0-or-later
// bench-e2e: how long a picture takes from the device's send to OBS's
// program output, measured in one libobs for
//   - a source that decodes nothing and hands libobs the picture at the
//     instant it is sent (the floor), unbuffered and buffered,
//   - the plug-in in Low and in Normal latency, fed by the simulator,
//   - OBS's Media Source (ffmpeg_source, obs-ffmpeg) reading the same access
//     units, paced the same way, over local TCP;
// then many plug-in sources started at once: packets dropped by the decoders'
// overload rule, time to each source's first picture, the steady state.
//
// Every configuration plays the same loop of the detailed test picture.
// Pictures are matched by the number they carry: the send times come from
// the simulator (Simulator::sentFrames) or from the feeders here, the
// program times from the host's raw video callback, the hand-off times from
// obs_source_output_video[2] (see handoff_recorder.hpp); all on the
// monotonic clock. Needs an X display: scripts/bench-e2e.sh builds the
// program, provides one and passes its options on.

#include "encoded_stream.hpp"
#include "floor_feeder.hpp"
#include "handoff_recorder.hpp"
#include "latency_stats.hpp"
#include "log_counter.hpp"
#include "program_watcher.hpp"
#include "send_log.hpp"
#include "tcp_pacer.hpp"
#include "thread_cpu.hpp"

#include "devicesim/simulator.hpp"
#include "obshost/host.hpp"
#include "obshost/test_async_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <obs.h>
#include <util/platform.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace std::chrono_literals;

// Runs the benchmark from option parsing to the printed report. main parses the options, loads or
// encodes the streams, starts the simulator and the host, and lets Bench::measure drive each
// configuration through lambdas that start, refresh and stop its feeding. Each call returns a
// Measured, which main pools by name over the rounds and prints before the optional start-up test
// runs on the same host and watcher. The send log and the hand-off recorder are shared by the
// configurations and emptied at the start of a measurement, so measurements must run one after
// another.
const char kUsage[] = R"(usage: bench-e2e [options]
Device send to OBS program output: the floor (a source that decodes nothing),
the plug-in in Low and Normal latency, OBS's Media Source over local TCP; then
many plug-in sources starting at once. Needs an X display (DISPLAY).

  --quick                 about 35 s in all: one shorter round, a shorter start-up test
  --size WxH              stream and canvas size (default 1920x1080)
  --fps N                 stream and canvas frame rate (default 60)
  --bitrate KBPS          stream bit rate (default 10000)
  --keyint N              frames between keyframes (default: one a second)
  --canvas-fps N          canvas frame rate, when it differs from the stream's
  --seconds S             measuring time per configuration (default 15; quick 3)
  --rounds N              split into N rounds, the configurations taking turns, so that a
                          change in the machine's load falls on all of them (default 3; quick 1)
  --warmup S              after the first picture, before the window (default 2; quick 1)
  --tail S                after the window's last picture has come, for stragglers (default 0.3)
  --sweep S               the streams run slower than the canvas by one frame period in S seconds,
                          so pictures arrive at every phase of the render tick (default: one
                          round's window; 0: exactly at --fps, at whatever phase the stream starts)
  --only LIST             some of: floor,low,normal,media,media-defaults,startup (comma-separated)
  --media-defaults        also the Media Source with its default settings
  --sources N             plug-in sources in the start-up test (default 16; 0 skips it)
  --startup-size WxH      their stream size (default: --size)
  --startup-fps N         their frame rate (default 30)
  --startup-bitrate KBPS  their bit rate (default 8000)
  --startup-seconds S     how long they run (default 8; quick 4)
  --module PATH           the plug-in module (default: the one built with this program)
  --data PATH             its data folder
  --cache DIR             where the encoded streams are kept (default: next to this program)
  --log PATH              write libobs's whole log there (and the plug-in's standard output to PATH.stdout)
  --trace PATH            append one line per picture handed to libobs: configuration, picture, send (ms
                          from the source's creation), then its timestamp, hand-off and first sight in the
                          program, each in ms from its send
)";

// Log lines are matched by these exact beginnings, so a reworded message would simply count as 0
// drops. The same constants must go to the LogCounter's constructor, because count() returns 0 for
// a prefix it was not given.
constexpr const char *kDropLine = "FFMpeg: dropping packet";
constexpr const char *kOverloadLine = "FFMpeg: Decoding queue overloaded";
constexpr const char *kPluginId = "lumavey-source";
constexpr const char *kMediaSourceId = "ffmpeg_source";
// Ties three places together: the device attached to the simulator, the plug-in's device setting,
// and the query for the frames sent to it.
constexpr const char *kMainUdid = "00008101-000E2E0000000001";
// Longest wait after a window for its last pictures, in seconds.
constexpr double kMaxTail = 5;

// Where the report goes: the program's standard output as it was at start.
// The plug-in writes progress lines to standard output, which main sends
// elsewhere.
FILE *report = stdout;

// Values that depend on other options start as 0 or empty (keyint, canvasFps, the start-up size,
// sweep) and are filled in by parse(). paceScale() dereferences sweep, so it may only be called on
// Options that parse() returned.
struct Options {
	int width = 1920, height = 1080, fps = 60, kbps = 10000, keyint = 0, canvasFps = 0;
	double seconds = 15, warmup = 2, tail = 0.3;
	int rounds = 3;
	std::optional<double> sweep;
	double loopSeconds = 10; // length of the encoded loop
	std::set<std::string> only;
	bool mediaDefaults = false;
	int sources = 16, startupWidth = 0, startupHeight = 0, startupFps = 30, startupKbps = 8000;
	double startupSeconds = 8;
	std::string module = LUMAVEY_MODULE_PATH, data = LUMAVEY_MODULE_DATA_PATH, cache = E2E_CACHE_DIR, log, trace;

	// Length of one measuring window: the default 15 s over 3 rounds gives 5 s each.
	double roundSeconds() const { return seconds / rounds; }
	// The streams' due times are stretched by this: one frame period more per sweep.
	double paceScale() const { return *sweep > 0 ? 1.0 + 1.0 / (*sweep * fps) : 1.0; }

	// Without --only, everything runs except media-defaults, which needs its own flag. With
	// --only, the list alone decides and --media-defaults has no effect.
	bool wants(const std::string &configuration) const
	{
		return only.empty() ? configuration != "media-defaults" || mediaDefaults
				    : only.count(configuration) > 0;
	}
};

// Accepts even sizes from 64x64 up: 1280x720 passes, 1279x720 does not. sscanf writes w and h
// before the checks, so after a false return they may hold rejected values.
bool parseSize(const std::string &text, int &w, int &h)
{
	return std::sscanf(text.c_str(), "%dx%d", &w, &h) == 2 && w >= 64 && h >= 64 && w % 2 == 0 && h % 2 == 0;
}

std::optional<Options> parse(int argc, char **argv)
{
	Options o;
	// Kept apart from Options so that --quick fills in only what was not given explicitly,
	// whatever the order: both "--seconds 5 --quick" and "--quick --seconds 5" measure for 5 s.
	// The defaults in Options apply last.
	std::optional<double> seconds, warmup, tail, startupSeconds;
	std::optional<int> rounds;
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		if (arg == "--help" || arg == "-h") {
			fputs(kUsage, stdout);
			exit(0);
		}
		if (arg == "--quick") {
			seconds = seconds.value_or(3);
			rounds = rounds.value_or(1);
			warmup = warmup.value_or(1);
			startupSeconds = startupSeconds.value_or(4);
			continue;
		}
		if (arg == "--media-defaults") {
			o.mediaDefaults = true;
			continue;
		}
		// The options below all take the next argument as their value, so a flag without one has
		// to be handled above this check.
		if (i + 1 >= argc) {
			fprintf(stderr, "bench-e2e: %s needs a value\n%s", arg.c_str(), kUsage);
			return std::nullopt;
		}
		const std::string value = argv[++i];
		bool good = true;
		if (arg == "--size") {
			good = parseSize(value, o.width, o.height);
		} else if (arg == "--fps") {
			// atoi and atof give 0 for text that is no number. For rates and windows the range
			// check at the end rejects that; for keyint and the canvas rate 0 means the default.
			o.fps = std::atoi(value.c_str());
		} else if (arg == "--bitrate") {
			o.kbps = std::atoi(value.c_str());
		} else if (arg == "--keyint") {
			o.keyint = std::atoi(value.c_str());
		} else if (arg == "--canvas-fps") {
			o.canvasFps = std::atoi(value.c_str());
		} else if (arg == "--seconds") {
			seconds = std::atof(value.c_str());
		} else if (arg == "--warmup") {
			warmup = std::atof(value.c_str());
		} else if (arg == "--tail") {
			tail = std::atof(value.c_str());
		} else if (arg == "--rounds") {
			rounds = std::atoi(value.c_str());
		} else if (arg == "--sweep") {
			o.sweep = std::atof(value.c_str());
		} else if (arg == "--only") {
			std::stringstream list(value);
			for (std::string item; std::getline(list, item, ',');)
				o.only.insert(item);
			// An empty item, as in "floor,,low", is refused too. Repeated --only options add to
			// the same set.
			for (const std::string &item : o.only)
				good = good && (item == "floor" || item == "low" || item == "normal" ||
						item == "media" || item == "media-defaults" || item == "startup");
		} else if (arg == "--sources") {
			o.sources = std::atoi(value.c_str());
		} else if (arg == "--startup-size") {
			good = parseSize(value, o.startupWidth, o.startupHeight);
		} else if (arg == "--startup-fps") {
			o.startupFps = std::atoi(value.c_str());
		} else if (arg == "--startup-bitrate") {
			o.startupKbps = std::atoi(value.c_str());
		} else if (arg == "--startup-seconds") {
			startupSeconds = std::atof(value.c_str());
		} else if (arg == "--module") {
			o.module = value;
		} else if (arg == "--data") {
			o.data = value;
		} else if (arg == "--cache") {
			o.cache = value;
		} else if (arg == "--log") {
			o.log = value;
		} else if (arg == "--trace") {
			o.trace = value;
		} else {
			fprintf(stderr, "bench-e2e: unknown option %s\n%s", arg.c_str(), kUsage);
			return std::nullopt;
		}
		if (!good) {
			fprintf(stderr, "bench-e2e: bad value for %s: %s\n", arg.c_str(), value.c_str());
			return std::nullopt;
		}
	}
	o.seconds = seconds.value_or(o.seconds);
	o.rounds = rounds.value_or(o.rounds);
	o.warmup = warmup.value_or(o.warmup);
	o.tail = tail.value_or(o.tail);
	o.startupSeconds = startupSeconds.value_or(o.startupSeconds);
	// As many frames between keyframes as there are in a second. This and the canvas rate are
	// settled after the loop because --fps may come after them on the command line.
	if (o.keyint <= 0)
		o.keyint = o.fps;
	if (o.canvasFps <= 0)
		o.canvasFps = o.fps;
	// Checked before roundSeconds() divides by it just below.
	if (o.rounds < 1) {
		fprintf(stderr, "bench-e2e: --rounds is at least 1\n");
		return std::nullopt;
	}
	// Makes one round cover every phase of the render tick. With a 5 s window at 60 fps,
	// paceScale() is 1 + 1/(5 * 60) = 1.0033, so after 300 frames the stream has fallen behind by
	// exactly one frame period.
	if (!o.sweep)
		o.sweep = o.roundSeconds();
	// Testing the width is enough, since parseSize() sets both sides. Waiting until here lets a
	// later --size count as well.
	if (o.startupWidth == 0) {
		o.startupWidth = o.width;
		o.startupHeight = o.height;
	}
	if (o.fps <= 0 || o.kbps <= 0 || o.canvasFps <= 0 || o.startupFps <= 0 || o.startupKbps <= 0 ||
	    o.seconds <= 0 || o.warmup < 0 || o.tail < 0 || *o.sweep < 0 || o.sources < 0 || o.startupSeconds <= 0) {
		fprintf(stderr, "bench-e2e: rates, sizes and windows must be positive\n");
		return std::nullopt;
	}
	return o;
}

// Gives 0 when the file can't be opened or read, since the figure is only printed for information.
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

uint64_t nowNs()
{
	return os_gettime_ns();
}

// The result is subtracted from os_gettime_ns() values, which makes sense only because both count
// nanoseconds on the same monotonic clock.
uint64_t toNs(devicesim::Clock::time_point t)
{
	return static_cast<uint64_t>(
		std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void sleepFor(double seconds)
{
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double ms(uint64_t ns)
{
	return static_cast<double>(ns) / 1e6;
}

struct ObsDataDeleter {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
using ObsData = std::unique_ptr<obs_data_t, ObsDataDeleter>;

struct ObsSceneDeleter {
	void operator()(obs_scene_t *scene) const { obs_scene_release(scene); }
};
using ObsScene = std::unique_ptr<obs_scene_t, ObsSceneDeleter>;

// A picture seen somewhere (in the program, or at the hand-off) at a time.
struct Seen {
	uint64_t ns;
	uint32_t picture;
};

// First time each send in [from, to] was seen, as latencies in milliseconds.
std::vector<double> latencies(const e2e::SendLog &sends, uint64_t from, uint64_t to, const std::vector<Seen> &seen)
{
	// Keyed by send time and not by picture number, because the loop repeats its numbers and one
	// number can stand for several sends in a window.
	std::map<uint64_t, uint64_t> first; // send -> first sight
	for (const Seen &s : seen) {
		// Picks the pass of the loop the sighting belongs to. In a 10 s loop a picture sent at 3 s
		// and again at 13 s, then seen at 13.04 s, counts as 40 ms after the second send. This
		// holds as long as the latency stays below the length of the loop.
		auto sent = sends.latestBefore(s.picture, s.ns);
		// The window applies to the send, not to the sighting, so a picture sent just before the
		// end still counts when it is seen later.
		if (!sent || *sent < from || *sent > to)
			continue;
		// The same send can be sighted more than once; the earliest sighting gives the latency,
		// whatever order they come in.
		auto [it, fresh] = first.try_emplace(*sent, s.ns);
		if (!fresh)
			it->second = std::min(it->second, s.ns);
	}
	std::vector<double> out;
	out.reserve(first.size());
	for (const auto &[sent, sight] : first)
		out.push_back(ms(sight - sent));
	return out;
}

// One configuration's figures, pooled over its rounds.
struct Measured {
	std::string name;
	int rounds = 0, pictured = 0; // rounds run, rounds in which a first picture came
	bool unbuffered = false;
	size_t sent = 0;                      // sends in the windows
	std::vector<double> program, handoff; // ms from the send, one per picture seen
	uint64_t ticks = 0, laggedTicks = 0;  // render ticks in the windows, and those libobs missed
	// Counted from the source's creation to the end of the tail, a longer span than the window the
	// latencies come from.
	size_t drops = 0;

	// Joins the raw samples instead of the percentiles, since percentiles of separate rounds can't
	// be combined into that of the whole. Expects a round of the same configuration: the name is
	// not compared and unbuffered is simply overwritten.
	void add(const Measured &round)
	{
		rounds += round.rounds;
		pictured += round.pictured;
		unbuffered = round.unbuffered;
		sent += round.sent;
		program.insert(program.end(), round.program.begin(), round.program.end());
		handoff.insert(handoff.end(), round.handoff.begin(), round.handoff.end());
		ticks += round.ticks;
		laggedTicks += round.laggedTicks;
		drops += round.drops;
	}
	e2e::LatencyStats programStats() const { return e2e::LatencyStats::of(program); }
	e2e::LatencyStats handoffStats() const { return e2e::LatencyStats::of(handoff); }
};

// Owns the send log and the program watcher, and holds the options, host, log and stream by
// reference, so those must outlive it. The lambdas in main reach into sends to fill it, and the
// start-up test reuses watcher.
class Bench {
public:
	Bench(const Options &options, obshost::Host &host, e2e::LogCounter &log, const e2e::EncodedStream &stream)
		: o(options), host(host), log(log), stream(stream), watcher(host)
	{
	}

	// One configuration: create its source and show it alone, wait for its
	// first picture, then warm up, measure, and wait for the window's last
	// pictures. start makes the source and starts feeding it; refresh brings
	// the send log up to date (for sends the simulator records); finish stops
	// the feeding.
	Measured measure(const std::string &name, const std::function<obs_source_t *()> &start,
			 const std::function<void()> &refresh, const std::function<void()> &finish,
			 double firstPictureTimeout = 15)
	{
		Measured m;
		m.name = name;
		m.rounds = 1;
		// Must come before start(), which may already be feeding and logging sends by the time it
		// returns.
		sends.clear();
		watcher.watchWhole();
		e2e::HandoffRecorder::instance().start();
		fprintf(stderr, "measuring %s\n", name.c_str());

		const uint64_t created = nowNs();
		obs_source_t *source = start();
		// Nothing was created, so only the recording has to be ended. finish is not called on this
		// path, and pictured stays 0, which printRow() reports as no picture.
		if (!source) {
			e2e::HandoffRecorder::instance().stop();
			return m;
		}
		m.unbuffered = obs_source_async_unbuffered(source);
		host.setProgram(source);

		std::vector<e2e::ProgramWatcher::Sighting> sightings;
		auto gather = [&] {
			auto fresh = watcher.take();
			sightings.insert(sightings.end(), fresh.begin(), fresh.end());
		};
		// Counted from before start(), so time spent creating the source uses up part of the wait.
		const uint64_t giveUp = created + static_cast<uint64_t>(firstPictureTimeout * 1e9);
		while (sightings.empty() && nowNs() < giveUp) {
			std::this_thread::sleep_for(20ms);
			gather();
		}
		m.pictured = sightings.empty() ? 0 : 1;
		uint64_t from = 0, to = 0, end = 0;
		// Without a first picture there is no window: from, to and end stay 0 and the function
		// returns after the cleanup below.
		if (m.pictured) {
			sleepFor(o.warmup);
			gather();
			from = nowNs();
			// Read right next to the window's start, and again right after its end, so that the
			// differences leave out warm-up and tail.
			const uint32_t ticksBefore = obs_get_total_frames(), laggedBefore = obs_get_lagged_frames();
			sleepFor(o.roundSeconds());
			gather();
			to = nowNs();
			m.ticks = obs_get_total_frames() - ticksBefore;
			m.laggedTicks = obs_get_lagged_frames() - laggedBefore;
			// The window's last pictures have arrived once one sent after the window is seen.
			const size_t seenInWindow = sightings.size();
			// Bounds the wait when no later picture ever comes, for example because the source has
			// stalled.
			const uint64_t tailGiveUp = to + static_cast<uint64_t>(kMaxTail * 1e9);
			bool caughtUp = false;
			while (!caughtUp && nowNs() < tailGiveUp) {
				std::this_thread::sleep_for(20ms);
				gather();
				// Sends the simulator records reach the log only through refresh, so without it a
				// newly seen picture could not be matched to a send after the window.
				if (refresh)
					refresh();
				const auto last = sends.lastSendBefore(to);
				// Looks only at sightings gathered after the window. If the window's last send was
				// at 20.00 s, a sighted picture sent at 20.02 s ends the wait. When the log has no
				// send before the window's end, last is empty and the time limit decides.
				for (size_t i = seenInWindow; i < sightings.size() && last && !caughtUp; i++) {
					const auto sent = sends.latestBefore(sightings[i].picture, sightings[i].ns);
					caughtUp = sent && *sent > *last;
				}
			}
			sleepFor(o.tail);
			gather();
			end = nowNs();
		}
		host.setProgram(nullptr);
		const auto handoffs = e2e::HandoffRecorder::instance().stop();
		// Once more, because sends made since the last refresh, during the tail, are not in the
		// log yet. It has to precede finish and the matching below.
		if (refresh)
			refresh();
		// Feeding ends before the source is released, so that no feeder is still pushing pictures
		// into it.
		if (finish)
			finish();
		host.releaseSource(source);
		if (!m.pictured)
			return m;

		std::vector<Seen> inProgram, handedOff;
		// Kept up to the end of the tail, not of the window, as pictures sent late in the window
		// are seen after it. latencies() then drops those that were sent outside the window.
		for (const auto &s : sightings)
			if (s.ns >= from && s.ns <= end)
				inProgram.push_back({s.ns, s.picture});
		// The recorder notes hand-offs from whichever source makes them, hence the filter. The
		// source has been released by now, so the pointer serves only as an identity and must not
		// be dereferenced.
		for (const auto &h : handoffs)
			if (h.source == source && h.ns >= from && h.ns <= end)
				handedOff.push_back({h.ns, h.picture});
		if (!o.trace.empty())
			trace(name, created, handoffs, source, sightings);
		m.sent = sends.countBetween(from, to);
		m.program = latencies(sends, from, to, inProgram);
		m.handoff = latencies(sends, from, to, handedOff);
		m.drops = log.count(kDropLine, created, end);
		return m;
	}

	// Per picture handed off: its send, timestamp, hand-off and first sight in the program.
	void trace(const std::string &name, uint64_t created,
		   const std::vector<e2e::HandoffRecorder::Handoff> &handoffs, obs_source_t *source,
		   const std::vector<e2e::ProgramWatcher::Sighting> &sightings)
	{
		// Opened for appending, so that rounds and configurations, and also successive runs, add
		// to the same file.
		FILE *file = fopen(o.trace.c_str(), "a");
		if (!file)
			return;
		// Converts before subtracting, because a frame's timestamp may lie before its send and an
		// unsigned difference would wrap around.
		auto rel = [](uint64_t a, uint64_t b) {
			return (static_cast<double>(a) - static_cast<double>(b)) / 1e6;
		};
		for (const auto &h : handoffs) {
			if (h.source != source)
				continue;
			// A hand-off without an earlier send of that number has nothing to be measured against
			// and gets no line.
			const auto sent = sends.latestBefore(h.picture, h.ns);
			if (!sent)
				continue;
			// Stays -1 in the output when the picture was never seen in the program after its
			// hand-off.
			double shown = -1;
			for (const auto &s : sightings)
				if (s.picture == h.picture && s.ns >= h.ns) {
					shown = rel(s.ns, *sent);
					break;
				}
			fprintf(file, "%s,%u,%.3f,%.3f,%.3f,%.3f\n", name.c_str(), h.picture, rel(*sent, created),
				rel(h.timestamp, *sent), rel(h.ns, *sent), shown);
		}
		fclose(file);
	}

	const Options &o;
	obshost::Host &host;
	e2e::LogCounter &log;
	const e2e::EncodedStream &stream;
	e2e::SendLog sends;
	e2e::ProgramWatcher watcher;
};

// latency is the plug-in's own setting value; main passes 1 for Low and 0 for Normal. The settings
// object is released on return, after the source has been created from it.
obs_source_t *createPlugin(obshost::Host &host, const std::string &name, const std::string &udid, int latency)
{
	ObsData settings(obs_data_create());
	obs_data_set_string(settings.get(), "setting_device_uuid", udid.c_str());
	obs_data_set_int(settings.get(), "latency", latency);
	return host.createSource(kPluginId, name, settings.get());
}

// Both variants read the local pacer and decode in software, so they differ only in the buffering
// and probing settings below.
obs_source_t *createMediaSource(obshost::Host &host, uint16_t port, bool lowestLatency)
{
	ObsData settings(obs_data_create());
	obs_data_set_bool(settings.get(), "is_local_file", false);
	obs_data_set_string(settings.get(), "input", ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
	obs_data_set_bool(settings.get(), "hw_decode", false);
	obs_data_set_int(settings.get(), "reconnect_delay_sec", 1);
	// Naming the format spares FFmpeg from guessing it, and the options cut its initial probing
	// and buffering to the minimum. Otherwise the data read ahead while the stream is opened could
	// show up as added latency.
	if (lowestLatency) {
		obs_data_set_string(settings.get(), "input_format", "h264");
		obs_data_set_int(settings.get(), "buffering_mb", 0);
		obs_data_set_string(settings.get(), "ffmpeg_options", "fflags=nobuffer probesize=32 analyzeduration=0");
	}
	return host.createSource(kMediaSourceId, lowestLatency ? "media source" : "media source (defaults)",
				 settings.get());
}

// Used for the main device with the stretched pace and for the start-up devices with 1.0. The
// figures come from the encoded stream itself, so the simulator's rate agrees with the file it
// plays.
devicesim::StreamConfig fileStream(const e2e::EncodedStream &stream, double paceScale)
{
	devicesim::StreamConfig config;
	config.video = devicesim::StreamConfig::Video::File;
	config.videoFile = stream.path;
	config.audio = devicesim::StreamConfig::Audio::Tone; // the app sends sound too
	config.width = stream.width;
	config.height = stream.height;
	config.fps = stream.fps;
	config.bitrateKbps = stream.kbps;
	config.keyframeInterval = stream.keyint;
	config.paceScale = paceScale;
	return config;
}

// A configuration with no picture in any round gets the short line. One that failed only in some
// rounds, say 2 of 3 pictured, keeps its figures and gets a note at the end of the row.
void printRow(const Measured &m)
{
	if (m.pictured == 0) {
		fprintf(report, "  %-24s no picture\n", m.name.c_str());
		return;
	}
	const e2e::LatencyStats program = m.programStats(), handoff = m.handoffStats();
	const double lagged =
		m.ticks ? 100.0 * static_cast<double>(m.laggedTicks) / static_cast<double>(m.ticks + m.laggedTicks) : 0;
	fprintf(report, "  %-24s %-10s %5zu/%-5zu %7.1f %7.1f %7.1f %7.1f   %7.1f %7.1f   %4.0f%% %5zu%s\n",
		m.name.c_str(), m.unbuffered ? "unbuffered" : "buffered", program.count, m.sent, program.p50,
		program.p90, program.p99, program.max, handoff.p50, handoff.p99, lagged, m.drops,
		m.pictured < m.rounds ? "  (a round without picture)" : "");
}

// The names must match those given to measure() in main. Entries without latencies are skipped
// because their percentiles are 0 and ratio() would divide by them. The pointer leads into the
// vector, so it is good only while that stays unchanged.
const Measured *find(const std::vector<Measured> &all, const std::string &name)
{
	for (const Measured &m : all)
		if (m.name == name && !m.program.empty())
			return &m;
	return nullptr;
}

void printComparison(const std::vector<Measured> &all)
{
	const Measured *low = find(all, "plug-in Low");
	const Measured *normal = find(all, "plug-in Normal");
	const Measured *media = find(all, "Media Source");
	const Measured *floorUnbuffered = find(all, "floor unbuffered");
	const Measured *floorBuffered = find(all, "floor buffered");
	fprintf(report, "\nratios and distances (send to program, ms)\n");
	// Below 1 means a is the faster one: 30 ms against 60 ms prints 0.50. Pairs that were not both
	// measured are left out without a message.
	auto ratio = [&](const Measured *a, const Measured *b) {
		if (!a || !b)
			return;
		const e2e::LatencyStats x = a->programStats(), y = b->programStats();
		fprintf(report, "  %-16s / %-21s p50 %5.2f   p90 %5.2f   p99 %5.2f\n", a->name.c_str(), b->name.c_str(),
			x.p50 / y.p50, x.p90 / y.p90, x.p99 / y.p99);
	};
	// Differences of percentiles, not percentiles of differences: 25 ms against 18 ms at p50
	// prints +7.0.
	auto distance = [&](const Measured *a, const Measured *b) {
		if (!a || !b)
			return;
		const e2e::LatencyStats x = a->programStats(), y = b->programStats();
		fprintf(report, "  %-16s - %-21s p50 %+5.1f   p90 %+5.1f   p99 %+5.1f\n", a->name.c_str(),
			b->name.c_str(), x.p50 - y.p50, x.p90 - y.p90, x.p99 - y.p99);
	};
	// Low is compared with the unbuffered floor and Normal with the buffered one; the last two
	// distances then show what buffering adds in the plug-in and in the floor.
	ratio(low, media);
	ratio(normal, media);
	distance(low, floorUnbuffered);
	distance(normal, floorBuffered);
	distance(normal, low);
	distance(floorBuffered, floorUnbuffered);
	if (const Measured *defaults = find(all, "Media Source defaults")) {
		ratio(low, defaults);
		ratio(normal, defaults);
	}
}

// Many plug-in sources, one simulated device each, created together and
// shown in a grid: overload drops, time to each first picture, steady state.
// False when a source handed libobs no picture at all.
bool startup(const Options &o, obshost::Host &host, devicesim::Simulator &sim, e2e::LogCounter &log,
	     e2e::ProgramWatcher &watcher, const e2e::EncodedStream &stream)
{
	const int n = o.sources;
	// The smallest square-like grid that holds them all: 16 sources give 4x4, while 5 give
	// ceil(2.24) = 3 columns and (5 + 2) / 3 = 2 rows. n is at least 1 here, since main skips the
	// test for 0 sources.
	const int columns = static_cast<int>(std::ceil(std::sqrt(n)));
	const int rows = (n + columns - 1) / columns;
	std::vector<std::string> udids;
	for (int i = 0; i < n; i++) {
		char udid[48];
		snprintf(udid, sizeof(udid), "00008101-000E2E0000001%03d", i % 1000);
		udids.push_back(udid);
		devicesim::DeviceConfig device;
		device.udid = udid;
		device.name = "Start-up iPhone " + std::to_string(i + 1);
		// No pace stretching here: this test looks at start-up times and hand-off rates, not at
		// the phase against the render tick.
		device.stream = fileStream(stream, 1.0);
		// All devices are attached before the first source is created, so that device attachment
		// is no part of the measured start-up time.
		sim.attach(device);
	}
	fprintf(stderr, "starting %d plug-in sources at once\n", n);

	ObsScene scene(obs_scene_create("start-up grid"));
	host.setProgram(obs_scene_get_source(scene.get()));
	watcher.watchGrid(columns, rows);
	const float cellWidth = static_cast<float>(o.width) / static_cast<float>(columns);
	const float cellHeight = static_cast<float>(o.height) / static_cast<float>(rows);

	// Taken before any of these sources exists; newThreadsSince() gets it further down as the
	// reference for which threads are new.
	const e2e::ThreadCpu baseline = e2e::ThreadCpu::now();
	e2e::HandoffRecorder::instance().start();
	std::vector<obs_source_t *> sources;
	std::vector<uint64_t> createdAt;
	const uint64_t t0 = nowNs();
	for (int i = 0; i < n; i++) {
		// Recorded per source, since creation takes time and the last source would otherwise be
		// charged for all those before it.
		createdAt.push_back(nowNs());
		obs_source_t *source =
			createPlugin(host, "start-up " + std::to_string(i + 1), udids[static_cast<size_t>(i)], 1);
		// Stored even when null, so that sources, createdAt and udids keep the same index. Such a
		// source is counted later as being without a picture.
		sources.push_back(source);
		if (!source)
			continue;
		obs_sceneitem_t *item = obs_scene_add(scene.get(), source); // owned by the scene
		// Fills the grid row by row: with 4 columns, source 5 lands in column 5 % 4 = 1 and row 5
		// / 4 = 1. The sightings' cell numbers are compared with i below, so this order must agree
		// with the watcher's.
		struct vec2 pos = {
			{{static_cast<float>(i % columns) * cellWidth, static_cast<float>(i / columns) * cellHeight}}};
		// Shrinks the stream to its cell: a 1920 wide stream in a 480 wide cell is scaled by 0.25.
		// Each axis is scaled on its own, so the picture fills the cell even if the proportions
		// differ.
		struct vec2 scale = {{{cellWidth / static_cast<float>(stream.width),
				       cellHeight / static_cast<float>(stream.height)}}};
		obs_sceneitem_set_pos(item, &pos);
		obs_sceneitem_set_scale(item, &scale);
	}
	const uint64_t createdAll = nowNs();

	// From the last creation on, the first half: start-up; the second: the steady state.
	std::vector<e2e::ProgramWatcher::Sighting> sightings;
	auto gather = [&] {
		auto fresh = watcher.take();
		sightings.insert(sightings.end(), fresh.begin(), fresh.end());
	};
	// With the default 8 s, 4 s go to start-up and 4 s to the steady state.
	const auto half = static_cast<uint64_t>(o.startupSeconds / 2 * 1e9);
	while (nowNs() < createdAll + half) {
		std::this_thread::sleep_for(50ms);
		gather();
	}
	// The CPU times and tick counters are read together here and again after the second half, so
	// that their differences cover the steady state alone.
	const e2e::ThreadCpu steadyFrom = e2e::ThreadCpu::now();
	rusage usageFrom{};
	getrusage(RUSAGE_SELF, &usageFrom);
	const uint64_t steadyStart = nowNs();
	const uint32_t ticksBefore = obs_get_total_frames(), laggedBefore = obs_get_lagged_frames();
	while (nowNs() < steadyStart + half) {
		std::this_thread::sleep_for(50ms);
		gather();
	}
	const uint64_t steadyEnd = nowNs();
	const uint32_t ticks = obs_get_total_frames() - ticksBefore, lagged = obs_get_lagged_frames() - laggedBefore;
	const e2e::ThreadCpu steadyTo = e2e::ThreadCpu::now();
	rusage usageTo{};
	getrusage(RUSAGE_SELF, &usageTo);
	const auto handoffs = e2e::HandoffRecorder::instance().stop();

	std::vector<double> firstHandoff, fromOpen, firstProgram, steadyFps;
	size_t missing = 0, withoutPicture = 0;
	// The span that really passed, since the loop above overshoots its half by up to a polling
	// step.
	const double steadySeconds = static_cast<double>(steadyEnd - steadyStart) / 1e9;
	fprintf(report,
		"\nstart-up: %d plug-in sources at once (Low), %dx%d@%d, %d kbit/s (real %.0f), shown in a %dx%d grid\n",
		n, stream.width, stream.height, stream.fps, stream.kbps, stream.realKbps(), columns, rows);
	fprintf(report,
		"  all created in %.0f ms (obs_source_create returns once each source has listed the devices)\n",
		ms(createdAll - t0));
	fprintf(report,
		"  per source, ms from its creation: first hand-off to libobs / first picture in the program\n   ");
	for (int i = 0; i < n; i++) {
		obs_source_t *source = sources[static_cast<size_t>(i)];
		std::optional<uint64_t> handedOff, shown;
		std::vector<uint32_t> steadyPictures;
		for (const auto &h : handoffs) {
			if (h.source != source)
				continue;
			if (!handedOff || h.ns < *handedOff)
				handedOff = h.ns;
			// Only hand-offs in the steady half count for the rate and the gaps, while the first
			// hand-off is searched in the whole recording.
			if (h.ns >= steadyStart && h.ns <= steadyEnd)
				steadyPictures.push_back(h.picture);
		}
		for (const auto &s : sightings)
			if (s.cell == i && (!shown || s.ns < *shown))
				shown = s.ns;
		const uint64_t created = createdAt[static_cast<size_t>(i)];
		if (handedOff) {
			firstHandoff.push_back(ms(*handedOff - created));
			// The stream may open well after the source is created, so the delay from the first
			// session's opening is kept as a separate figure.
			auto sessions = sim.sessions(udids[static_cast<size_t>(i)]);
			if (!sessions.empty())
				fromOpen.push_back(ms(*handedOff - toNs(sessions.front().opened)));
		} else {
			withoutPicture++;
		}
		if (shown)
			firstProgram.push_back(ms(*shown - created));
		fprintf(report, " %s/%s",
			handedOff ? std::to_string(static_cast<int>(ms(*handedOff - created))).c_str() : "-",
			shown ? std::to_string(static_cast<int>(ms(*shown - created))).c_str() : "-");
		// Pushed for silent sources too, as 0, so that they pull the minimum down instead of
		// vanishing from it.
		steadyFps.push_back(static_cast<double>(steadyPictures.size()) / steadySeconds);
		// Frames that never reached libobs: gaps in the numbers, which count up (mod the loop).
		for (size_t k = 1; k < steadyPictures.size(); k++) {
			const auto loop = static_cast<uint32_t>(stream.frames());
			// Adding loop first keeps the unsigned difference from going below zero. In a loop of
			// 300, going from 299 to 1 gives (1 + 300 - 299) % 300 = 2, so one frame is missing. A
			// repeated number gives 0 and adds nothing.
			const uint32_t step = (steadyPictures[k] + loop - steadyPictures[k - 1]) % loop;
			if (step > 1)
				missing += step - 1;
		}
	}
	fprintf(report, "\n");
	const auto handoffStats = e2e::LatencyStats::of(firstHandoff);
	const auto openStats = e2e::LatencyStats::of(fromOpen);
	const auto programStats = e2e::LatencyStats::of(firstProgram);
	fprintf(report,
		"  first hand-off:        p50 %6.0f  max %6.0f ms after creation; p50 %6.0f  max %6.0f ms after the stream opened; %zu without\n",
		handoffStats.p50, handoffStats.max, openStats.p50, openStats.max, withoutPicture);
	fprintf(report, "  first program picture: p50 %6.0f  max %6.0f ms after creation (%zu of %d shown)\n",
		programStats.p50, programStats.max, firstProgram.size(), n);
	// The three drop counts all begin at t0, so each later one includes the earlier ones.
	fprintf(report,
		"  overload drops (\"%s\" lines): %zu until 0.5 s after the last creation, %zu until 2 s after, %zu in "
		"all %.1f s; overload events %zu\n",
		kDropLine, log.count(kDropLine, t0, createdAll + 500'000'000),
		log.count(kDropLine, t0, createdAll + 2'000'000'000), log.count(kDropLine, t0, steadyEnd),
		static_cast<double>(steadyEnd - t0) / 1e9, log.count(kOverloadLine, t0, steadyEnd));
	const auto fpsStats = e2e::LatencyStats::of(steadyFps);
	const double lowestFps = steadyFps.empty() ? 0 : *std::min_element(steadyFps.begin(), steadyFps.end());
	// User and system time together; both rusage snapshots cover the whole process.
	auto cpuSeconds = [](const rusage &u) {
		return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
		       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
	};
	fprintf(report,
		"  steady state (last %.1f s): hand-offs per source and second min %.1f  p50 %.1f (stream %d); frames "
		"missing %zu; libobs missed %.0f%% of its render ticks (canvas %d fps)\n",
		steadySeconds, lowestFps, fpsStats.p50, stream.fps, missing,
		ticks + lagged ? 100.0 * lagged / (ticks + lagged) : 0.0, o.canvasFps);
	// Divides CPU seconds by elapsed seconds to get cores: 2 CPU seconds over 4 s are 0.5 cores.
	// The first figure is further split over the sources.
	fprintf(report,
		"  CPU: %.3f cores per source in the plug-in's threads; %.2f cores for the whole process (renderer and simulator included)\n",
		steadyTo.newThreadsSince(steadyFrom, baseline, "devicesim") / steadySeconds / std::max(1, n),
		(cpuSeconds(usageTo) - cpuSeconds(usageFrom)) / steadySeconds);

	// Taken down from the output inwards: the program lets go of the scene, then the scene of its
	// items, then the sources are released, and only then do their devices disappear.
	host.setProgram(nullptr);
	scene.reset();
	for (obs_source_t *source : sources)
		if (source)
			host.releaseSource(source);
	for (const std::string &udid : udids)
		sim.detach(udid);
	return withoutPicture == 0;
}

} // namespace

int main(int argc, char **argv)
{
	const auto parsed = parse(argc, argv);
	if (!parsed)
		return 2;
	const Options &o = *parsed;
	// Duplicated before the freopen below, which closes the descriptor behind stdout; the report
	// thus still reaches the original output.
	if (FILE *kept = fdopen(dup(STDOUT_FILENO), "w"))
		report = kept;
	const std::string elsewhere = o.log.empty() ? "/dev/null" : o.log + ".stdout";
	if (!freopen(elsewhere.c_str(), "w", stdout))
		fprintf(stderr, "bench-e2e: cannot send standard output to %s\n", elsewhere.c_str());
	// libx264's and the decoders' own chatter.
	av_log_set_level(AV_LOG_ERROR);

	// At 60 fps the 10 s loop has 600 pictures, and the picture numbers start over after that
	// many.
	const int loopFrames = static_cast<int>(o.loopSeconds * o.fps);
	const auto stream =
		e2e::EncodedStream::loadOrEncode(o.width, o.height, o.fps, o.kbps, o.keyint, loopFrames, o.cache);
	if (!stream) {
		fprintf(stderr, "bench-e2e: cannot encode the stream into %s\n", o.cache.c_str());
		return 1;
	}
	std::optional<e2e::EncodedStream> startupStream;
	// Left empty when the test is not wanted, and main later runs startup() only if it holds a
	// stream. Its keyframe interval is one second whatever --keyint says.
	if (o.sources > 0 && o.wants("startup")) {
		startupStream = e2e::EncodedStream::loadOrEncode(
			o.startupWidth, o.startupHeight, o.startupFps, o.startupKbps, o.startupFps,
			static_cast<int>(o.loopSeconds * o.startupFps), o.cache);
		if (!startupStream) {
			fprintf(stderr, "bench-e2e: cannot encode the start-up stream into %s\n", o.cache.c_str());
			return 1;
		}
	}

	// Declared before the host: libobs logs until its shutdown is over.
	e2e::LogCounter log({kDropLine, kOverloadLine}, o.log);
	// Created before the host so that its address is in the environment by the time the plug-in is
	// loaded and looks for devices.
	devicesim::Simulator sim;
	setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);

	obshost::Host host({static_cast<uint32_t>(o.width), static_cast<uint32_t>(o.height),
			    static_cast<uint32_t>(o.canvasFps), 48000});
	// Evaluated in order: the modules are loaded only into a libobs that has started. The Media
	// Source comes from obs-ffmpeg, so a failure there ends the run as well.
	if (!host.ok() || !host.loadModule(o.module, o.data) || !host.loadSystemModule("obs-ffmpeg")) {
		fprintf(stderr, "bench-e2e: libobs, the plug-in or obs-ffmpeg did not start\n");
		return 1;
	}
	obshost::TestAsyncSource::registerType();

	devicesim::DeviceConfig device;
	device.udid = kMainUdid;
	device.name = "Bench iPhone";
	device.stream = fileStream(*stream, o.paceScale());
	sim.attach(device);

	Bench bench(o, host, log, *stream);
	const auto loop = static_cast<uint32_t>(stream->frames());
	// Declared after bench because the feeder and the pacer are given bench.sends; locals are
	// destroyed in reverse order, so they end before it does.
	std::unique_ptr<obshost::TestAsyncSource> floorSource;
	std::unique_ptr<e2e::FloorFeeder> floorFeeder;
	std::unique_ptr<e2e::TcpPacer> pacer;

	// No refresh is needed, since the feeder is handed the send log directly. finish destroys the
	// feeder but leaves the source object for the round loop to clear.
	auto floor = [&](bool unbuffered) {
		return bench.measure(
			unbuffered ? "floor unbuffered" : "floor buffered",
			[&] {
				floorSource = std::make_unique<obshost::TestAsyncSource>(host, "floor", unbuffered);
				obs_source_t *source = floorSource->source();
				floorFeeder = std::make_unique<e2e::FloorFeeder>(*floorSource, o.width, o.height, o.fps,
										 o.paceScale(), bench.sends);
				return source;
			},
			{}, [&] { floorFeeder.reset(); });
	};
	auto plugin = [&](int latency) {
		return bench.measure(
			latency == 1 ? "plug-in Low" : "plug-in Normal",
			[&] {
				// Forgets the frames sent in earlier rounds, so that refresh picks up only those
				// of this measurement.
				sim.clearRecords();
				return createPlugin(host, "plug-in", kMainUdid, latency);
			},
			[&] {
				// Rebuilt from the simulator's full record each time, because adding to the old
				// contents would enter the same sends twice.
				bench.sends.clear();
				// The simulator's numbers are reduced to the loop's, which are the ones readable
				// in the pictures: frame 725 of a 600-picture loop shows 125.
				for (const auto &sent : sim.sentFrames(kMainUdid))
					bench.sends.add(sent.frameNumber % loop, toNs(sent.sent));
			},
			{});
	};
	auto media = [&](bool lowestLatency) {
		return bench.measure(
			lowestLatency ? "Media Source" : "Media Source defaults",
			[&] {
				pacer = std::make_unique<e2e::TcpPacer>(stream->units, stream->fps, o.paceScale(),
									bench.sends);
				// A pacer that is not ready yields no source, which measure() treats as a round
				// without a picture.
				return pacer->ok() ? createMediaSource(host, pacer->port(), lowestLatency) : nullptr;
			},
			{}, [&] { pacer.reset(); }, lowestLatency ? 15 : 30);
	};

	// Each round measures every configuration once, in the same order.
	std::vector<Measured> results;
	// Finds the configuration by name, so the first round creates the entry and later ones merge
	// into it. The order of the rows is that of the first round.
	auto pool = [&](const Measured &round) {
		for (Measured &m : results)
			if (m.name == round.name)
				return m.add(round);
		results.push_back(round);
	};
	const double loadBefore = loadAverage();
	for (int round = 0; round < o.rounds; round++) {
		if (o.wants("floor")) {
			pool(floor(true));
			// Both are cleared between the two variants, the feeder first because it was built on
			// the source. It is usually gone already, but measure() skips finish when no source
			// was made.
			floorFeeder.reset();
			floorSource.reset();
			pool(floor(false));
			floorFeeder.reset();
			floorSource.reset();
		}
		if (o.wants("low"))
			pool(plugin(1));
		if (o.wants("normal"))
			pool(plugin(0));
		if (o.wants("media"))
			pool(media(true));
		if (o.wants("media-defaults"))
			pool(media(false));
	}
	const double loadAfter = loadAverage();
	bool complete = true;
	// Needs at least one latency of each kind per configuration. With --only startup the list is
	// empty and complete stays true.
	for (const Measured &m : results)
		complete = complete && !m.program.empty() && !m.handoff.empty();

	fprintf(report,
		"\nsend to program output, %dx%d@%d stream at %d kbit/s (real %.0f kbit/s, detailed picture, %u-frame loop), canvas %dx%d@%d\n",
		stream->width, stream->height, stream->fps, stream->kbps, stream->realKbps(), loop, o.width, o.height,
		o.canvasFps);
	fprintf(report,
		"  %d round%s of %.1f s per configuration, each after %.1f s of warm-up; streams paced %.4fx slower (one "
		"phase sweep in %.1f s)\n",
		o.rounds, o.rounds == 1 ? "" : "s", o.roundSeconds(), o.warmup, o.paceScale(), *o.sweep);
	fprintf(report, "  machine: %u cores, load average (1 min) %.1f before, %.1f after\n",
		std::thread::hardware_concurrency(), loadBefore, loadAfter);
	fprintf(report, "  ms from the send; hand50/hand99: to the source's obs_source_output_video call; lag: render "
			"ticks libobs missed\n");
	fprintf(report, "  %-24s %-10s %11s %7s %7s %7s %7s   %7s %7s   %5s %5s\n", "configuration", "async",
		"shown/sent", "p50", "p90", "p99", "max", "hand50", "hand99", "lag", "drops");
	for (const Measured &m : results)
		printRow(m);
	printComparison(results);

	if (startupStream) {
		// The main device leaves first, so that the simulator serves only the start-up devices
		// during the test.
		sim.detach(kMainUdid);
		// startup() stands on the left of && so that it runs even when an earlier configuration
		// has already failed.
		complete = startup(o, host, sim, log, bench.watcher, *startupStream) && complete;
	}
	fflush(report);
	// Figures missing: some configuration showed no picture.
	return complete ? 0 : 3;
}
