// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Injects random faults into the simulated devices, one every 0.5-3 s in the
// storms of the phase plan, and ends each lasting one after a random time.
// The choices come from the seed alone: each fault is planned at a time on
// the injector's own schedule and chosen from its own model of the devices
// (not from what the module did), so a seed replays the same faults in the
// same order. Tells the expectations what each fault does before doing it.
// The thread is started by start and joined by stop (or the destructor),
// which then ends every fault in force.

#include "activity_log.hpp"
#include "device_set.hpp"
#include "expectations.hpp"
#include "options.hpp"
#include "phase_plan.hpp"
#include "simulator/simulator_control.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace soak {

class FaultInjector {
public:
	FaultInjector(SimulatorControl &sim, const DeviceSet &devices, Expectations &expectations,
		      ActivityLog &activity, const PhasePlan &plan, const Options &options);
	~FaultInjector();
	FaultInjector(const FaultInjector &) = delete;
	FaultInjector &operator=(const FaultInjector &) = delete;

	void start();
	void stop();

	uint64_t total() const;
	std::string summary() const;

private:
	// The injector's model of one device (what it has done to it).
	struct DeviceModel {
		bool attached = true;
		bool busy = false; // in a detach-and-return sequence
		bool stalled = false;
		bool drip = false;
		bool refused = false;
	};
	struct Event {
		std::string what;
		std::function<void(Clock::time_point due)> act;
	};

	void run();
	void inject(Clock::time_point due);
	bool applicable(Fault fault, int device) const;
	void apply(Fault fault, int chosen, Clock::time_point due);
	int withOpenStream(int device) const;
	void after(Clock::time_point due, std::string what, std::function<void(Clock::time_point)> act);
	Clock::duration between(Ms low, Ms high);
	uint32_t listedMask() const;
	void detachFor(int device, Clock::time_point due, Ms low, Ms high, Fault fault);
	void repairWhenOpen(int device, Clock::time_point due);
	void send(int device, std::vector<uint8_t> bytes);
	std::vector<uint8_t> adtsFrame(int device);
	void endAll();

	SimulatorControl &sim;
	const DeviceSet &devices;
	Expectations &expectations;
	ActivityLog &activity;
	const PhasePlan &plan;
	const Options &options;
	std::mt19937_64 rng;

	// The model and the schedule belong to the injector's thread (and to
	// stop, after the join).
	std::vector<DeviceModel> model;
	bool usbmuxdUp = true;
	std::multimap<std::pair<Clock::time_point, uint64_t>, Event> pending;
	uint64_t order = 0;

	mutable std::mutex mutex; // over the counts and the stop flag
	std::condition_variable wake;
	bool stopping = false;
	std::map<Fault, uint64_t> injected;
	std::map<Fault, uint64_t> idle; // chosen with no stream to act on
	std::thread thread;
};

} // namespace soak
