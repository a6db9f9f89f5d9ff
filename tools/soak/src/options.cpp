// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#ifndef SOAK_MODULE_PATH
// Stands in when the build defines no path; parseOptions starts from it and --module replaces it.
#define SOAK_MODULE_PATH ""
#endif
#ifndef SOAK_MODULE_DATA_PATH
#define SOAK_MODULE_DATA_PATH ""
#endif

namespace soak {

namespace {

// Parsing, --list, --no-NAME, the replay command and allFaults all read this table, so a fault
// without an entry can be neither chosen nor named. Each value must appear once, because joinNames
// compares sizes to recognise "all". The names "calm" and "liveness" are taken: parseOptions
// matches --no-calm and --no-liveness before it looks here.
const std::vector<std::pair<Fault, const char *>> kFaultNames = {
	{Fault::Detach, "detach"},
	{Fault::Reattach, "reattach"},
	{Fault::CloseMid, "close-mid"},
	{Fault::CloseBoundary, "close-boundary"},
	{Fault::Garbage, "garbage"},
	{Fault::Huge, "huge"},
	{Fault::Stall, "stall"},
	{Fault::Hiccup, "hiccup"},
	{Fault::Drip, "drip"},
	{Fault::Refuse, "refuse"},
	{Fault::LockdownRefused, "lockdown-refused"},
	{Fault::UsbmuxdDown, "usbmuxd-down"},
	{Fault::NameError, "name-error"},
	{Fault::NameHang, "name-hang"},
	{Fault::AacPair, "aac-pair"},
	{Fault::AacTail, "aac-tail"},
	{Fault::EmptyBurst, "empty-burst"},
	{Fault::Oversize, "oversize"},
};

// Shares the --no-NAME space with the faults: a name in both tables would be erased from both
// sets.
const std::vector<std::pair<Churn, const char *>> kChurnNames = {
	{Churn::Select, "select"},
	{Churn::Latency, "latency"},
	{Churn::DisconnectOnInactive, "disconnect-on-inactive"},
	{Churn::Reconnect, "reconnect"},
	{Churn::Refresh, "refresh"},
	{Churn::Program, "program"},
	{Churn::Activity, "activity"},
	{Churn::Create, "create"},
	{Churn::Destroy, "destroy"},
};

// Sanitizer builds hold freed memory in quarantine and grow their shadow, so
// their resident size says little about the module's: a much looser bound.
constexpr double kDefaultRssGrowthMb = kAddressSanitizer ? 400 : 40;

// The limits and defaults here are plain text, so a change to a check in parseOptions or to a
// default has to be repeated by hand.
const char kUsage[] =
	"usage: soak [options]\n"
	"The built obs-lumavey-source module in the real libobs (headless, needs DISPLAY)\n"
	"with the device simulator beside it, under random faults, settings\n"
	"churn, show/hide and create/destroy, checked all along.\n"
	"\n"
	"  --seconds N | --minutes N  how long to run (default 120 s)\n"
	"  --seed N                   the random seed (default: a fresh one, printed)\n"
	"  --devices N                simulated devices, 1-6 (default 3)\n"
	"  --max-sources N            camera sources at most, 1-8 (default 3)\n"
	"  --faults LIST              the faults to inject, comma-separated, or all / none\n"
	"  --churn LIST               the source actions, comma-separated, or all / none\n"
	"  --no-NAME                  leave out one fault or action (e.g. --no-name-hang)\n"
	"  --fault-interval A-B       seconds between faults (default 0.5-3)\n"
	"  --churn-interval A-B       seconds between source actions (default 0.5-3)\n"
	"  --storm A-B --calm A-B     faults and actions come in storms of A-B seconds (default\n"
	"                             20-40) with calms between (default 12-18) that put a device\n"
	"                             on the program, which must come back; --no-calm: one storm\n"
	"  --render-gap MS            longest time without a program frame (default 1000)\n"
	"  --slow-callback MS         longest run of one module callback (default 2000)\n"
	"  --grace MS                 how long a deselected device may still show (default 3000)\n"
	"  --settle MS                a selected, undisturbed device shows and sounds by then (default 5000)\n"
	"  --live-gap MS              ... and then without a longer gap (default 2000)\n"
	"  --no-liveness              do not ask the selected device to show and sound\n"
	"  --rss-growth MB            growth of the RSS held for 5 s allowed after the first minute\n"
	"                             (default 40, 400 under ASan)\n"
	"  --keep-going               record every failure and run to the end\n"
	"  --status-every N           a status line every N seconds (default 10, 0: none)\n"
	"  --module PATH --data PATH  the module and its data folder (default: the built ones)\n"
	"  --module-output PATH       where the module's standard output goes (default /dev/null)\n"
	"  --obs-log PATH             write libobs's log there\n"
	"  --artifacts DIR            save the first wrong and the first damaged picture there (PNG)\n"
	"  --simulator process|in-process\n"
	"                             the device simulator in a process of its own (default), or\n"
	"                             in the one hosting OBS as before\n"
	"  --list                     list the faults and actions\n"
	"\n"
	"Exit status: 0 when every check held, 1 after a failure, 2 for a bad command line\n"
	"or a host that does not start.\n";

// Replaces the set rather than adding to it, so a list overrides the defaults and whatever earlier
// options left. On an unknown name it returns false with that name in bad and out holding the
// names read before it. "all" and "none" count only as the whole list: "all,drip" fails at "all".
template<typename T>
bool parseNames(const std::string &list, const std::vector<std::pair<T, const char *>> &names, std::set<T> &out,
		std::string &bad)
{
	out.clear();
	if (list == "none")
		return true;
	if (list == "all") {
		for (const auto &[value, text] : names)
			out.insert(value);
		return true;
	}
	std::stringstream in(list);
	std::string item;
	// Repeated names collapse in the set and a trailing comma is ignored, but the empty item in
	// "drip,,stall" matches no name and fails.
	while (std::getline(in, item, ',')) {
		bool found = false;
		for (const auto &[value, text] : names) {
			if (item == text) {
				out.insert(value);
				found = true;
			}
		}
		if (!found) {
			bad = item;
			return false;
		}
	}
	return true;
}

// The inverse of parseNames: what it returns can be given back to --faults or --churn and yields
// the same set. Names come out in table order, not in the order the user typed them.
template<typename T>
std::string joinNames(const std::set<T> &set, const std::vector<std::pair<T, const char *>> &names)
{
	if (set.size() == names.size())
		return "all";
	if (set.empty())
		return "none";
	std::string out;
	for (const auto &[value, text] : names) {
		if (set.count(value)) {
			if (!out.empty())
				out += ",";
			out += text;
		}
	}
	return out;
}

// Reads "A-B" in seconds into milliseconds: for "0.5-3" the first strtod stops at the dash, the
// second reads 3, and out becomes 500 ms to 3000 ms. A single number has no dash and is refused.
// On failure out keeps its old value.
bool parseRange(const std::string &text, Range &out)
{
	char *end = nullptr;
	const double low = strtod(text.c_str(), &end);
	if (!end || *end != '-')
		return false;
	const char *second = end + 1;
	const double high = strtod(second, &end);
	// Refuses a missing second number, text after it (as in "1-2s"), a low end of zero or less,
	// and a reversed range; equal ends are allowed and give a fixed length.
	if (end == second || *end || low <= 0 || high < low)
		return false;
	out = {Ms(static_cast<int64_t>(low * 1000)), Ms(static_cast<int64_t>(high * 1000))};
	return true;
}

// The whole text must be a decimal number within the limits, both included. The result is written
// to out even when the check fails, so callers use it only after true. A number too large for
// strtoll comes back as the largest long long and fails the upper limit.
bool parseInt(const std::string &text, long long low, long long high, long long &out)
{
	char *end = nullptr;
	out = strtoll(text.c_str(), &end, 10);
	return end && end != text.c_str() && !*end && out >= low && out <= high;
}

// %g drops trailing zeros, so 500 ms gives "0.5" and 20000 ms gives "20", the form parseRange
// reads.
std::string seconds(Ms ms)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%g", static_cast<double>(ms.count()) / 1000.0);
	return buf;
}

} // namespace

const char *name(Fault fault)
{
	for (const auto &[value, text] : kFaultNames)
		if (value == fault)
			return text;
	return "?";
}

const char *name(Churn churn)
{
	for (const auto &[value, text] : kChurnNames)
		if (value == churn)
			return text;
	return "?";
}

// Built from the name table on the first call; the reference stays good for the rest of the run.
const std::set<Fault> &allFaults()
{
	static const std::set<Fault> all = [] {
		std::set<Fault> s;
		for (const auto &[value, text] : kFaultNames)
			s.insert(value);
		return s;
	}();
	return all;
}

const std::set<Churn> &allChurn()
{
	static const std::set<Churn> all = [] {
		std::set<Churn> s;
		for (const auto &[value, text] : kChurnNames)
			s.insert(value);
		return s;
	}();
	return all;
}

// Gives each random stream of a run its own seed, repeatable from the one the user passes. The
// step constant is odd and the mixing reversible, so two stream numbers under one seed cannot give
// the same result. The + 1 keeps seed 0 with stream 0 from entering the mixing as 0, which would
// come out as 0. Changing any constant changes what existing seeds replay.
uint64_t streamSeed(uint64_t seed, uint64_t stream)
{
	// splitmix64 of the seed and the stream number.
	uint64_t z = seed + 0x9e3779b97f4a7c15ull * (stream + 1);
	// A multiplication carries only towards the high bits, so each shift first folds the high bits
	// into the low ones.
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

// Always writes the seed, length, device and source counts and both name sets; intervals appear
// only when they differ from the defaults repeated here as literals, which must follow any change
// to those defaults. Check limits, paths and output options are left out.
std::string Options::replayCommand(const char *program) const
{
	std::string cmd = std::string(program) + " --seed " + std::to_string(seed) + " --seconds " +
			  std::to_string(duration.count()) + " --devices " + std::to_string(devices) +
			  " --max-sources " + std::to_string(maxSources) + " --faults " +
			  joinNames(faults, kFaultNames) + " --churn " + joinNames(churn, kChurnNames);
	if (faultInterval.low != Ms(500) || faultInterval.high != Ms(3000))
		cmd += " --fault-interval " + seconds(faultInterval.low) + "-" + seconds(faultInterval.high);
	if (churnInterval.low != Ms(500) || churnInterval.high != Ms(3000))
		cmd += " --churn-interval " + seconds(churnInterval.low) + "-" + seconds(churnInterval.high);
	if (storm.low != Ms(20000) || storm.high != Ms(40000))
		cmd += " --storm " + seconds(storm.low) + "-" + seconds(storm.high);
	// A zero high end is the mark --no-calm leaves. It is tested first because it also differs
	// from 12-18 s and would otherwise be written as "0-0", which parseRange refuses.
	if (calm.high == Ms(0))
		cmd += " --no-calm";
	else if (calm.low != Ms(12000) || calm.high != Ms(18000))
		cmd += " --calm " + seconds(calm.low) + "-" + seconds(calm.high);
	if (simulatorInProcess)
		cmd += " --simulator in-process";
	return cmd;
}

// Options act in order and later ones win: "--no-drip --faults all" ends with drip in the set, the
// reverse order without it. An empty result means the caller should exit with exitCode, 0 after
// --help or --list and 2 after an error; on success exitCode is left alone.
std::optional<Options> parseOptions(int argc, char **argv, int *exitCode)
{
	Options o;
	o.modulePath = SOAK_MODULE_PATH;
	o.dataPath = SOAK_MODULE_DATA_PATH;
	o.rssGrowthMb = kDefaultRssGrowthMb;
	bool seedGiven = false;
	auto fail = [&](const std::string &message) -> std::optional<Options> {
		fprintf(stderr, "soak: %s (see --help)\n", message.c_str());
		*exitCode = 2;
		return std::nullopt;
	};

	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		if (arg == "--help" || arg == "-h") {
			fputs(kUsage, stdout);
			*exitCode = 0;
			return std::nullopt;
		}
		if (arg == "--list") {
			printf("faults:");
			for (const auto &[value, text] : kFaultNames)
				printf(" %s", text);
			printf("\nactions:");
			for (const auto &[value, text] : kChurnNames)
				printf(" %s", text);
			printf("\n");
			*exitCode = 0;
			return std::nullopt;
		}
		// The flags without a value must be handled before the check for a next argument, or they
		// would swallow the option after them.
		if (arg == "--keep-going") {
			o.keepGoing = true;
			continue;
		}
		if (arg == "--no-liveness") {
			o.liveness = false;
			continue;
		}
		if (arg == "--no-calm") {
			o.calm = {Ms(0), Ms(0)};
			continue;
		}
		// rfind from position 0 matches only at the start, and substr(5) drops the "--no-":
		// "--no-name-hang" looks up "name-hang".
		if (arg.rfind("--no-", 0) == 0) {
			const std::string what = arg.substr(5);
			bool found = false;
			for (const auto &[value, text] : kFaultNames) {
				if (what == text) {
					o.faults.erase(value);
					found = true;
				}
			}
			for (const auto &[value, text] : kChurnNames) {
				if (what == text) {
					o.churn.erase(value);
					found = true;
				}
			}
			if (!found)
				return fail("no fault or action named '" + what + "'");
			continue;
		}
		// Keeps argv[++i] below from running past the last argument. From here on the next
		// argument is taken as the value whatever it looks like.
		if (i + 1 >= argc)
			return fail(arg + " needs a value");
		const std::string value = argv[++i];
		long long n = 0;
		std::string bad;
		if (arg == "--seconds" || arg == "--minutes") {
			// The limit applies to the number as typed, before minutes are multiplied: "--minutes
			// 2" passes as 2 and becomes 120 s.
			if (!parseInt(value, 1, 100000, n))
				return fail("bad " + arg + " '" + value + "'");
			o.duration = std::chrono::seconds(arg == "--minutes" ? n * 60 : n);
		} else if (arg == "--seed") {
			char *end = nullptr;
			// Base 0 also accepts hexadecimal with 0x, and reads a leading 0 as octal.
			o.seed = strtoull(value.c_str(), &end, 0);
			if (!end || *end || value.empty())
				return fail("bad seed '" + value + "'");
			seedGiven = true;
		} else if (arg == "--devices") {
			if (!parseInt(value, 1, 6, n))
				return fail("--devices takes 1 to 6");
			o.devices = static_cast<int>(n);
		} else if (arg == "--max-sources") {
			if (!parseInt(value, 1, 8, n))
				return fail("--max-sources takes 1 to 8");
			o.maxSources = static_cast<int>(n);
		} else if (arg == "--faults") {
			if (!parseNames(value, kFaultNames, o.faults, bad))
				return fail("no fault named '" + bad + "'");
		} else if (arg == "--churn") {
			if (!parseNames(value, kChurnNames, o.churn, bad))
				return fail("no action named '" + bad + "'");
		} else if (arg == "--fault-interval") {
			if (!parseRange(value, o.faultInterval))
				return fail("bad interval '" + value + "' (seconds, as 0.5-3)");
		} else if (arg == "--churn-interval") {
			if (!parseRange(value, o.churnInterval))
				return fail("bad interval '" + value + "' (seconds, as 0.5-3)");
		} else if (arg == "--storm" || arg == "--calm") {
			if (!parseRange(value, arg == "--storm" ? o.storm : o.calm))
				return fail("bad " + arg + " '" + value + "' (seconds, as 20-40)");
		} else if (arg == "--render-gap" || arg == "--slow-callback" || arg == "--grace" || arg == "--settle" ||
			   arg == "--live-gap") {
			if (!parseInt(value, 1, 3600000, n))
				return fail("bad " + arg + " '" + value + "' (milliseconds)");
			// Has to list the same options as the condition above: one added only there would fall
			// through and set liveGap.
			Ms &field = arg == "--render-gap"      ? o.renderGap
				    : arg == "--slow-callback" ? o.slowCallback
				    : arg == "--grace"         ? o.grace
				    : arg == "--settle"        ? o.settle
							       : o.liveGap;
			field = Ms(n);
		} else if (arg == "--rss-growth") {
			char *end = nullptr;
			o.rssGrowthMb = strtod(value.c_str(), &end);
			if (!end || *end || o.rssGrowthMb <= 0)
				return fail("bad --rss-growth '" + value + "'");
		} else if (arg == "--status-every") {
			if (!parseInt(value, 0, 100000, n))
				return fail("bad --status-every '" + value + "'");
			o.statusEvery = std::chrono::seconds(n);
		} else if (arg == "--module") {
			o.modulePath = value;
		} else if (arg == "--data") {
			o.dataPath = value;
		} else if (arg == "--module-output") {
			o.moduleOutput = value;
		} else if (arg == "--obs-log") {
			o.obsLog = value;
		} else if (arg == "--artifacts") {
			o.artifacts = value;
		} else if (arg == "--simulator") {
			if (value != "process" && value != "in-process")
				return fail("--simulator takes process or in-process");
			o.simulatorInProcess = value == "in-process";
		} else {
			return fail("unknown option " + arg);
		}
	}
	// Checked after the loop, since --module may stand anywhere on the command line.
	if (o.modulePath.empty())
		return fail("no module given (--module)");
	// A flag rather than a test for zero, so that "--seed 0" is honoured. Two draws fill the 64
	// bits; the cast comes before the shift because shifting a 32-bit value by 32 is undefined.
	if (!seedGiven)
		o.seed = std::random_device{}() | static_cast<uint64_t>(std::random_device{}()) << 32;
	return o;
}

} // namespace soak
