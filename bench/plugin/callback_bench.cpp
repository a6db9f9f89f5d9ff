// SPDX-License-Identifier: GPL-2.0-or-later
// How long the camera source's callbacks take on the threads that OBS calls
// them on (libobs's graphics thread for update, activate and deactivate, a
// task thread for destroy, the caller's for the rest), in each condition of
// the device: p50, p99 and the maximum per callback, and how soon after the
// update a switch between two devices has closed the old stream.
//
//   source scripts/xvfb.sh; start_xvfb
//   build/default/bench/plugin/bench-callbacks [ROUNDS [CONDITION...]] 2>/dev/null
//
// CONDITION names a row of the table (for example "streaming" or "port
// refused"); all of them by default.
//
// Each round makes a source showing device A, lets the condition meet it,
// runs every callback (the selection between A, B and "None", options,
// hiding and showing, the properties and both buttons) and removes the
// source. The table is printed once all conditions have run.

#include "camera_rig.hpp"
#include "device_condition.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plugintest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Condition {
	const char *name;
	bool afterPicture;
	std::function<void(devicesim::Simulator &, bool)> set;
	bool fast = false; // both devices send as fast as they can
};

// The conditions the tests show the source never waits in, then a fast stream.
std::vector<Condition> allConditions()
{
	std::vector<Condition> all;
	for (const DeviceCondition &c : deviceConditions())
		all.push_back({c.words, c.afterPicture, c.set});
	all.push_back({"fast stream", false, [](devicesim::Simulator &, bool) {}, true});
	return all;
}

struct Figures {
	std::map<std::string, std::vector<double>> callbacks; // microseconds
	std::vector<double> switchDone;                       // milliseconds, update to old stream closed
};

double percentile(std::vector<double> values, double p)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
	return values[index];
}

void runRound(CameraRig &rig, const Condition &c, Figures &figures)
{
	auto pause = [] {
		std::this_thread::sleep_for(40ms);
	};
	obshost::CallbackTimer::clear();
	if (!c.afterPicture)
		c.set(rig.sim, true);
	obs_source_t *source = rig.create(makeSettings(kUdidA));
	if (!source)
		return;
	rig.host->setProgram(source);
	if (c.afterPicture) {
		rig.waitForFreshPattern(3s);
		c.set(rig.sim, true);
	}
	std::this_thread::sleep_for(c.afterPicture ? 200ms : 400ms);

	// A switch A to B and back, timed to the old stream's end when one was open.
	for (const std::string &to : {kUdidB, kUdidA}) {
		const std::string from = to == kUdidB ? kUdidA : kUdidB;
		const size_t updates = obshost::CallbackTimer::calls("update").size();
		const bool open = rig.sim.openSessions(from) > 0;
		rig.select(source, to);
		if (!obshost::CallbackTimer::waitFor("update", updates + 1, 2s))
			continue;
		const auto asked = obshost::CallbackTimer::calls("update").back().started;
		if (open &&
		    rig.sim.waitFor([&](const devicesim::Simulator &s) { return s.openSessions(from) == 0; }, 2s)) {
			const auto closed = rig.sim.sessions(from).back().closed;
			if (closed)
				figures.switchDone.push_back(
					std::chrono::duration<double, std::milli>(*closed - asked).count());
		}
		if (c.fast || c.name == std::string("streaming"))
			rig.sim.waitFor([&](const devicesim::Simulator &s) { return s.openSessions(to) == 1; }, 2s);
		pause();
	}
	rig.select(source, "null");
	pause();
	rig.select(source, kUdidA);
	pause();
	rig.update(source, makeSettings(kUdidA, false, 0));
	pause();
	rig.hideAndShowUnderEachOption(source, kUdidA, 40ms);
	rig.update(source, makeSettings(kUdidA, false, 1));
	pause();
	CameraRig::deviceItems(source);
	CameraRig::press(source, "setting_refresh_devices");
	CameraRig::press(source, "setting_button_connect_to_device");
	pause();
	CameraRig::savedUuid(source);
	obshost::CallbackTimer::waitFor("update", 9, 2s);
	rig.release(source);
	c.set(rig.sim, false);

	for (const auto &call : obshost::CallbackTimer::calls())
		figures.callbacks[call.callback].push_back(
			std::chrono::duration<double, std::micro>(call.took).count());
}

} // namespace

int main(int argc, char **argv)
{
	const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
	const std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
	std::vector<std::pair<std::string, Figures>> results;
	{
		CameraRig rig;
		if (!rig.ok()) {
			fprintf(stderr, "bench-callbacks: the host did not start (DISPLAY set? module built?)\n");
			return 1;
		}
		for (const Condition &c : allConditions()) {
			if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end())
				continue;
			for (const std::string &udid : {kUdidA, kUdidB}) {
				auto device = deviceConfig(udid, udid);
				device.stream.realtime = !c.fast;
				rig.sim.attach(device);
			}
			Figures figures;
			for (int i = 0; i < rounds; i++)
				runRound(rig, c, figures);
			results.emplace_back(c.name, std::move(figures));
			rig.sim.detach(kUdidA);
			rig.sim.detach(kUdidB);
			std::this_thread::sleep_for(1200ms); // the next poll forgets them
		}
	}

	// The rig captured standard output until here.
	printf("%d rounds per condition; microseconds on the calling thread\n", rounds);
	printf("%-24s %-40s %6s %9s %9s %9s\n", "condition", "callback", "calls", "p50", "p99", "max");
	for (const auto &[condition, figures] : results) {
		for (const auto &[callback, times] : figures.callbacks)
			printf("%-24s %-40s %6zu %9.0f %9.0f %9.0f\n", condition.c_str(), callback.c_str(),
			       times.size(), percentile(times, 0.5), percentile(times, 0.99),
			       *std::max_element(times.begin(), times.end()));
		if (!figures.switchDone.empty())
			printf("%-24s %-40s %6zu %9.1f %9.1f %9.1f  (ms)\n", condition.c_str(),
			       "switch: update to old stream closed", figures.switchDone.size(),
			       percentile(figures.switchDone, 0.5), percentile(figures.switchDone, 0.99),
			       *std::max_element(figures.switchDone.begin(), figures.switchDone.end()));
	}
	return 0;
}
