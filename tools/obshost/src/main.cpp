// SPDX-License-Identifier: GPL-2.0-or-later
// obshost: runs the real libobs headless (under X), shows one source, or two
// side by side, as the program output and reports once a second what reaches
// it. With the simulator's test picture on screen it also reads the frame
// numbers that the picture carries.

#include "obshost/host.hpp"

#include "devicesim/test_pattern.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <obs.h>
#include <util/base.h>

namespace {

// parse writes this text to standard output for --help, and to standard error when the finished
// set of options fails its checks.
const char kUsage[] =
	"usage: obshost [options]\n"
	"  --module PATH            load a module (.so); repeatable\n"
	"  --data PATH              data folder of the module given just before\n"
	"  --system-module NAME     load an installed OBS plug-in, e.g. image-source; repeatable\n"
	"  --source ID              the source type to show (required)\n"
	"  --settings JSON          its settings\n"
	"  --second-source ID       a second source, shown on the right half\n"
	"  --second-settings JSON   its settings\n"
	"  --seconds N              how long to run (default 5; SIGINT/SIGTERM end it early)\n"
	"  --width W --height H     canvas and output size (default 1280x720)\n"
	"  --fps N                  output frame rate (default 30)\n"
	"  --png PATH               save the last program frame as a PNG on exit\n"
	"  --list PROPERTY          on exit, print the items of a list property of the first source\n"
	"  --read-png PATH          only print the frame number that the test picture in an RGB PNG shows\n"
	"Needs an X display (DISPLAY). Prints, once a second, the frames that reached the\n"
	"program output and, where the simulator's test picture is shown, its frame numbers.\n";

// Set by onSignal and polled by the loop in run, so an interrupted run still prints its summary
// and saves its picture.
std::atomic<bool> stopRequested{false};

// libobs's log goes to standard error, so standard output carries only the report.
void logToStderr(int level, const char *format, va_list args, void *)
{
	// libobs levels grow as the messages get less severe, so each test takes everything up to its
	// own level, and whatever lies above LOG_INFO is called debug.
	const char *name = level <= LOG_ERROR     ? "error"
			   : level <= LOG_WARNING ? "warning"
			   : level <= LOG_INFO    ? "info"
						  : "debug";
	fprintf(stderr, "%s: ", name);
	vfprintf(stderr, format, args);
	fputc('\n', stderr);
}

void onSignal(int)
{
	// The handler does nothing but set the flag, because printing or tearing down libobs is not
	// allowed inside a signal handler.
	stopRequested = true;
}

// One module to load. With system set, binary holds a plug-in name and data stays empty; otherwise
// binary is a path, and data is filled only if a --data follows.
struct ModuleArg {
	std::string binary;
	std::string data;
	bool system = false;
};

struct Options {
	std::vector<ModuleArg> modules;
	std::string source, settings, secondSource, secondSettings, png, list, readPng;
	int seconds = 5;
	obshost::HostOptions host;
};

// Reads the options in pairs of name and value, then checks the result as a whole. An empty result
// means that the reason is already on standard error, and main turns it into exit status 2.
std::optional<Options> parse(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		// Help is tested before the check for a value, since it is the one option that takes none.
		if (arg == "--help" || arg == "-h") {
			fputs(kUsage, stdout);
			exit(0);
		}
		if (i + 1 >= argc) {
			fprintf(stderr, "obshost: %s needs a value\n", arg.c_str());
			return std::nullopt;
		}
		// The next argument is taken whatever it looks like, and the index moves past it. A value
		// that starts with dashes is therefore not mistaken for an option.
		const std::string value = argv[++i];
		if (arg == "--module") {
			o.modules.push_back({value, {}, false});
		} else if (arg == "--data") {
			// The folder belongs to the newest entry of modules, so the order on the command line
			// matters: a --data that comes first, or right after a --system-module, is refused.
			if (o.modules.empty() || o.modules.back().system) {
				fprintf(stderr, "obshost: --data follows a --module\n");
				return std::nullopt;
			}
			o.modules.back().data = value;
		} else if (arg == "--system-module") {
			o.modules.push_back({value, {}, true});
		} else if (arg == "--source") {
			o.source = value;
		} else if (arg == "--settings") {
			o.settings = value;
		} else if (arg == "--second-source") {
			o.secondSource = value;
		} else if (arg == "--second-settings") {
			o.secondSettings = value;
		} else if (arg == "--seconds") {
			// atoi gives 0 for text that is not a number. Here 0 is accepted and means that the
			// loop in run is skipped; a width, height or rate of 0 is refused by the check at the
			// end.
			o.seconds = atoi(value.c_str());
		} else if (arg == "--width") {
			o.host.width = static_cast<uint32_t>(atoi(value.c_str()));
		} else if (arg == "--height") {
			o.host.height = static_cast<uint32_t>(atoi(value.c_str()));
		} else if (arg == "--fps") {
			o.host.fps = static_cast<uint32_t>(atoi(value.c_str()));
		} else if (arg == "--png") {
			o.png = value;
		} else if (arg == "--list") {
			o.list = value;
		} else if (arg == "--read-png") {
			o.readPng = value;
		} else {
			fprintf(stderr, "obshost: unknown option %s\n", arg.c_str());
			return std::nullopt;
		}
	}
	// Reading a PNG needs no source and no canvas, so this mode returns before those are checked.
	if (!o.readPng.empty())
		return o;
	if (o.source.empty() || o.seconds < 0 || o.host.width < 32 || o.host.height < 32 || o.host.width % 2 ||
	    o.host.height % 2 || o.host.fps == 0) {
		fprintf(stderr, "obshost: --source is required; sizes even and at least 32, --fps above 0\n%s", kUsage);
		return std::nullopt;
	}
	return o;
}

// What one shown source's part of the program picture carried, per second and in all.
struct Tally {
	std::optional<uint32_t> last; // frame number of the newest program frame
	uint32_t lowest = UINT32_MAX, highest = 0;
	uint64_t numbered = 0;      // program frames that showed a frame number
	uint64_t changes = 0;       // ... whose number differed from the frame before
	uint64_t secondChanges = 0; // changes in the current second

	// Takes the number read from one program frame, or nothing if none was readable. The numbers
	// 7, 7, 8, nothing, 8 give numbered 4 and changes 3: the first 7, the first 8, and the 8 after
	// the gap.
	void add(std::optional<uint32_t> number)
	{
		if (number) {
			++numbered;
			lowest = std::min(lowest, *number);
			highest = std::max(highest, *number);
			if (!last || *last != *number) {
				++changes;
				++secondChanges;
			}
		}
		// Stored even when empty, so a number that comes back after a gap counts as a change, and
		// the report shows what the newest frame held.
		last = number;
	}
};

// Places a source inside region (x, y, w, h) of the scene, scaled to fit.
void place(obs_scene_t *scene, obs_source_t *source, float x, float y, float w, float h)
{
	obs_sceneitem_t *item = obs_scene_add(scene, source); // owned by the scene
	struct vec2 pos = {{{x, y}}};
	struct vec2 bounds = {{{w, h}}};
	obs_sceneitem_set_pos(item, &pos);
	// The inner scale keeps the source's proportions. A 640x480 source in a 640x360 region is
	// scaled by 0.75 to 480x360, and the centre alignment leaves 80 pixels free on either side.
	obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
	obs_sceneitem_set_bounds_alignment(item, OBS_ALIGN_CENTER);
	obs_sceneitem_set_bounds(item, &bounds);
}

// Makes a source from JSON text through the host. Empty text means no settings at all, while text
// that does not parse gives null and a message, before the host is asked for anything.
obs_source_t *create(obshost::Host &host, const std::string &id, const std::string &name, const std::string &json)
{
	obs_data_t *settings = nullptr;
	if (!json.empty()) {
		settings = obs_data_create_from_json(json.c_str());
		if (!settings) {
			fprintf(stderr, "obshost: the settings of %s are not valid JSON\n", id.c_str());
			return nullptr;
		}
	}
	obs_source_t *source = host.createSource(id, name, settings);
	// Drops the reference taken by the parse above, whether or not the source was created. libobs
	// accepts null here, which is the case when no JSON was given.
	obs_data_release(settings);
	return source;
}

void printList(obs_source_t *source, const std::string &name)
{
	// The properties are built afresh for this call and belong to it, so they are destroyed at the
	// end on both paths. A missing property and one of another type get the same message.
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *prop = props ? obs_properties_get(props, name.c_str()) : nullptr;
	if (!prop || obs_property_get_type(prop) != OBS_PROPERTY_LIST) {
		printf("list %s: no such list property\n", name.c_str());
	} else {
		const bool isString = obs_property_list_format(prop) == OBS_COMBO_FORMAT_STRING;
		const size_t count = obs_property_list_item_count(prop);
		printf("list %s: %zu item%s\n", name.c_str(), count, count == 1 ? "" : "s");
		for (size_t i = 0; i < count; ++i) {
			const char *label = obs_property_list_item_name(prop, i);
			if (isString)
				printf("  \"%s\" = \"%s\"\n", label, obs_property_list_item_string(prop, i));
			else
				printf("  \"%s\" = %lld\n", label, obs_property_list_item_int(prop, i));
		}
	}
	obs_properties_destroy(props);
}

// Prints the frame number shown by the test picture that fills a PNG.
int readPng(const std::string &path)
{
	// Works on the decoded picture alone and needs no running libobs. The exit status is 0 only if
	// a number was found, so a script can test for it.
	const auto frame = obshost::Host::loadPng(path);
	if (!frame) {
		fprintf(stderr, "obshost: cannot read %s (an 8-bit RGB or RGBA PNG)\n", path.c_str());
		return 1;
	}
	// Only the luma plane is read. Its rows lie directly after one another, so the width serves as
	// the stride too.
	const auto number = devicesim::readFrameNumber(frame->y.data(), static_cast<int>(frame->width),
						       static_cast<int>(frame->width), static_cast<int>(frame->height));
	if (!number) {
		printf("no frame number\n");
		return 1;
	}
	printf("frame %u\n", *number);
	return 0;
}

int run(const Options &o)
{
	obshost::Host host(o.host);
	if (!host.ok())
		return 1;
	for (const auto &m : o.modules)
		if (!(m.system ? host.loadSystemModule(m.binary) : host.loadModule(m.binary, m.data)))
			return 1;

	obs_source_t *first = create(host, o.source, "first", o.settings);
	if (!first)
		return 1;
	obs_source_t *second = nullptr;
	if (!o.secondSource.empty() && !(second = create(host, o.secondSource, "second", o.secondSettings)))
		return 1;

	// One source fills the canvas; two share it, left and right, each in a
	// half of the canvas's shape.
	const uint32_t W = o.host.width, H = o.host.height;
	obs_source_t *sceneSource = host.createSource("scene", "program", nullptr);
	if (!sceneSource)
		return 1;
	obs_scene_t *scene = obs_scene_from_source(sceneSource); // lives as long as sceneSource
	struct Region {
		uint32_t x, y, w, h;
	};
	std::vector<Region> regions;
	if (second) {
		regions = {{0, H / 4, W / 2, H / 2}, {W / 2, H / 4, W / 2, H / 2}};
		place(scene, first, 0, H / 4.f, W / 2.f, H / 2.f);
		place(scene, second, W / 2.f, H / 4.f, W / 2.f, H / 2.f);
	} else {
		regions = {{0, 0, W, H}};
		place(scene, first, 0, 0, static_cast<float>(W), static_cast<float>(H));
	}

	std::mutex tallyMutex;
	std::vector<Tally> tallies(regions.size());
	host.setKeepFrames(2);
	host.setKeepAudio(100);
	host.setFrameListener([&](const obshost::Frame &frame) {
		std::lock_guard lock(tallyMutex);
		for (size_t i = 0; i < regions.size(); ++i) {
			const Region &r = regions[i];
			tallies[i].add(devicesim::readFrameNumber(frame.y.data() + static_cast<size_t>(r.y) * W + r.x,
								  static_cast<int>(W), static_cast<int>(r.w),
								  static_cast<int>(r.h)));
		}
	});
	host.setProgram(sceneSource);

	const auto start = std::chrono::steady_clock::now();
	size_t total = 0;
	int tick = 0;
	while (tick < o.seconds && !stopRequested) {
		const auto until = start + std::chrono::seconds(tick + 1);
		while (std::chrono::steady_clock::now() < until && !stopRequested) {
			// This thread is OBS's UI thread: its tasks run between the ticks.
			host.runUiTasks();
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		if (stopRequested)
			break;
		++tick;
		const size_t count = host.frameCount();
		float peak = 0;
		for (const auto &packet : host.audio())
			for (const auto &channel : packet.channels)
				for (float s : channel)
					peak = std::max(peak, std::abs(s));
		host.clear();
		total += count;

		std::string numbers;
		{
			std::lock_guard lock(tallyMutex);
			for (auto &t : tallies) {
				numbers += numbers.empty() ? "" : " |";
				numbers += t.last ? " frame " + std::to_string(*t.last) : " no frame number";
				numbers += " (" + std::to_string(t.secondChanges) + " new)";
				t.secondChanges = 0;
			}
		}
		printf("second %d: %zu frames, audio peak %.3f,%s\n", tick, count, peak, numbers.c_str());
		fflush(stdout);
	}
	const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

	host.setFrameListener({});
	// The per-second clear may have just emptied the kept frames.
	host.waitForFrame([](const obshost::Frame &) { return true; }, std::chrono::seconds(2));
	const auto last = host.lastFrame();
	printf("summary: %zu frames in %.1f s (%.1f fps)\n", total + host.frameCount(), elapsed,
	       elapsed > 0 ? (total + host.frameCount()) / elapsed : 0.0);
	for (size_t i = 0; i < tallies.size(); ++i) {
		const Tally &t = tallies[i];
		if (t.numbered)
			printf("summary: source %zu showed frame numbers %u to %u, %llu changes\n", i + 1, t.lowest,
			       t.highest, static_cast<unsigned long long>(t.changes));
		else
			printf("summary: source %zu showed no frame number\n", i + 1);
	}
	if (!o.list.empty())
		printList(first, o.list);
	if (!o.png.empty()) {
		if (last && obshost::Host::savePng(*last, o.png)) {
			printf("saved %s\n", o.png.c_str());
		} else {
			fprintf(stderr, "obshost: could not save %s\n", o.png.c_str());
			return 1;
		}
	}
	fflush(stdout);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const auto options = parse(argc, argv);
	if (!options)
		return 2;
	// Handled before any libobs setup, so this mode needs no X display.
	if (!options->readPng.empty())
		return readPng(options->readPng);
	// Installed before run creates the host, so that messages from the start of libobs go to
	// standard error as well.
	base_set_log_handler(logToStderr, nullptr);
	struct sigaction action = {};
	action.sa_handler = onSignal;
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGTERM, &action, nullptr);
	return run(*options);
}
