// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The soak's command line: how long, which faults and actions, the seed that
// replays a run, and the bounds its checks use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ADDRESS_SANITIZER 1
#endif
#endif

namespace soak {

#ifdef SOAK_ADDRESS_SANITIZER
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// What the fault injector can do to the simulated devices.
enum class Fault {
	Detach,          // unplugged, plugged in again 0.5-4 s later
	Reattach,        // unplugged and plugged in at once (new usbmuxd handle)
	CloseMid,        // the app's streams close after half a packet
	CloseBoundary,   // ... at a packet boundary
	Garbage,         // random bytes at a packet boundary
	Huge,            // a header announcing 0xFFFFFFFF payload bytes
	Stall,           // the app sends nothing for 0.3-3 s
	Hiccup,          // ... for 0.25-0.9 s, then what fell due at once
	Drip,            // one byte every 10 ms for 0.3-3 s
	Refuse,          // port 2345 refused for 1-4 s (streams closed so that reconnects meet it)
	LockdownRefused, // port 62078 refused for 1-3 s while the device is plugged in again
	UsbmuxdDown,     // usbmuxd cannot list devices for 0.5-3 s
	NameError,       // the name lookup fails while the device is plugged in again
	NameHang,        // the name lookup never answers (the client gives up after 30 s)
	AacPair,         // one audio payload holding two ADTS frames
	AacTail,         // one audio payload holding an ADTS frame and a trailing byte
	EmptyBurst,      // a burst of empty video payloads
	Oversize,        // one 32 MiB packet of a type nobody handles
};

// What the churn does to the sources, through libobs.
enum class Churn {
	Select,               // setting_device_uuid: a device, "null" or ""
	Latency,              // latency 0 or 1
	DisconnectOnInactive, // setting_disconnect_on_inactive toggled
	Reconnect,            // the "Reconnect to Device" button
	Refresh,              // the properties and the "Refresh Devices" button
	Program,              // another source (or none) as the program: activate / deactivate
	Activity,             // obs_source_inc_active / dec_active on a source
	Create,               // a new source
	Destroy,              // a source released
};

const char *name(Fault fault);
const char *name(Churn churn);
const std::set<Fault> &allFaults();
const std::set<Churn> &allChurn();

struct Range {
	Ms low, high;
};

struct Options {
	std::chrono::seconds duration{120};
	uint64_t seed = 0;
	int devices = 3;
	int maxSources = 3;
	std::set<Fault> faults = allFaults();
	std::set<Churn> churn = allChurn();
	Range faultInterval{Ms(500), Ms(3000)};
	Range churnInterval{Ms(500), Ms(3000)};
	// Faults and source actions come in storms, with calms between in which
	// the program's device must come back; calm.high 0: one storm.
	Range storm{Ms(20000), Ms(40000)};
	Range calm{Ms(12000), Ms(18000)};
	Ms renderGap{1000};    // the longest time without a program frame
	Ms slowCallback{2000}; // the longest time one of the module's callbacks may run
	Ms grace{3000};        // how long a device deselected may still be seen and heard
	Ms settle{5000};       // after the last disturbance, the selected device must be seen and heard by then
	Ms liveGap{2000};      // ... and then without a gap longer than this
	bool liveness = true;
	double rssGrowthMb = 0; // after the first minute; 0: the build's default
	bool keepGoing = false;
	std::chrono::seconds statusEvery{10};
	std::string modulePath;
	std::string dataPath;
	std::string moduleOutput = "/dev/null"; // where the module's standard output goes
	std::string obsLog;                     // libobs's log, when given
	std::string artifacts;                  // a folder for pictures of failures, when given
	// The device simulator in a process of its own (forked at the start), or in the soak's.
	bool simulatorInProcess = false;

	// The command line that replays this run.
	std::string replayCommand(const char *program) const;
};

// An independent seed for each user of randomness (faults 1, churn 2), from the run's seed.
uint64_t streamSeed(uint64_t seed, uint64_t stream);

// Parses the command line. Empty when the program should end at once, with
// *exitCode (0 after --help, 2 after a mistake, which is reported).
std::optional<Options> parseOptions(int argc, char **argv, int *exitCode);

} // namespace soak
