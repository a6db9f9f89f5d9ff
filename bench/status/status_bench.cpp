// SPDX-License-Identifier: GPL-2.0-or-later
// What the status costs the threads that feed and read it: the packet hook on
// the receive thread, a connection hook, reading the shown status (what the
// properties do) while the status thread looks as fast as it can, and one
// look of the status thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <obs-module.h>
#include <util/text-lookup.h>

#include "status/source_status.hpp"

// The module's text lookup: the real en-US locale file.
extern "C" const char *obs_module_text(const char *key)
{
	static lookup_t *lookup = text_lookup_create(LUMAVEY_LOCALE_FILE);
	const char *text = key;
	text_lookup_getstr(lookup, key, &text);
	return text;
}

namespace {

using Connection = portal::DeviceConnection;
const char *const kUdid = "00008101-000A1B2C3D4E5F01";

status::SourceStatus::Options quiet()
{
	status::SourceStatus::Options options;
	options.log = [](const std::string &) {
	};
	options.refreshProperties = [] {
	};
	return options;
}

// A source streaming from one of three devices.
void streaming(status::SourceStatus &s)
{
	s.setUsbmuxdReachable(true);
	s.setDevices({{kUdid, "Anna's iPhone"},
		      {"00008101-000A1B2C3D4E5F02", "iPhone"},
		      {"00008101-000A1B2C3D4E5F03", "iPhone"}});
	s.setSelection(std::string(kUdid));
	s.connectionChanged(kUdid, Connection::Connecting, 0);
	s.connectionChanged(kUdid, Connection::Connected, 7);
	s.notePacket();
}

void addPercentiles(benchmark::State &state, std::vector<int64_t> &ns)
{
	if (ns.empty())
		return;
	std::sort(ns.begin(), ns.end());
	state.counters["p50_ns"] = double(ns[ns.size() / 2]);
	state.counters["p99_ns"] = double(ns[ns.size() * 99 / 100]);
	state.counters["max_ns"] = double(ns.back());
}

void BM_NotePacket(benchmark::State &state)
{
	status::SourceStatus s(nullptr, quiet());
	streaming(s);
	for (auto _ : state)
		s.notePacket();
}
BENCHMARK(BM_NotePacket);

void BM_ConnectionHook(benchmark::State &state)
{
	status::SourceStatus s(nullptr, quiet());
	streaming(s);
	bool up = false;
	for (auto _ : state) {
		s.connectionChanged(kUdid, up ? Connection::Connected : Connection::Connecting, 7);
		up = !up;
	}
}
BENCHMARK(BM_ConnectionHook);

// What get_properties reads: alone, and while the status thread looks
// without pause and the packet hook runs on a third thread (state.range(0)).
// The times include the reading thread's own preemption on a busy machine.
void BM_Shown(benchmark::State &state)
{
	status::SourceStatus s(nullptr, quiet());
	streaming(s);
	const bool busy = state.range(0) != 0;
	std::atomic<bool> stop{false};
	std::thread looker([&] {
		while (busy && !stop)
			s.tick();
	});
	std::thread packets([&] {
		while (busy && !stop)
			s.notePacket();
	});
	std::vector<int64_t> ns;
	ns.reserve(1 << 20);
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		benchmark::DoNotOptimize(s.shown());
		benchmark::DoNotOptimize(s.selection());
		if (ns.size() < ns.capacity())
			ns.push_back((std::chrono::steady_clock::now() - start).count());
	}
	stop = true;
	looker.join();
	packets.join();
	addPercentiles(state, ns);
}
BENCHMARK(BM_Shown)->Arg(0)->Arg(1)->ArgName("busy")->UseRealTime();

// One look of the status thread over a streaming source.
void BM_Look(benchmark::State &state)
{
	status::SourceStatus s(nullptr, quiet());
	streaming(s);
	for (auto _ : state) {
		s.notePacket();
		s.tick();
	}
}
BENCHMARK(BM_Look);

} // namespace

BENCHMARK_MAIN();
