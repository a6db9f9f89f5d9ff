// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the program may and must show, from what the soak did: which source is
// the program and what it has selected, which devices the module can list,
// and which devices a fault is disturbing. The churn and the fault injector
// tell it what they are about to do; the program monitor asks it about every
// picture and sound. Any thread.

#include "device_set.hpp"
#include "options.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace soak {

// A source's "setting_device_uuid": a device, "null" (none) or "" (the default,
// which matches no device).
struct Selection {
	enum class Kind { Device, None, Unset };
	Kind kind = Kind::Unset;
	int device = -1;

	static Selection of(int device) { return {Kind::Device, device}; }
	static Selection none() { return {Kind::None, -1}; }
	static Selection unset() { return {Kind::Unset, -1}; }
	std::string value(const DeviceSet &devices) const; // the setting's text
	std::string label(const DeviceSet &devices) const; // "dev-2", "null" or "\"\""
	bool operator==(const Selection &) const = default;
};

class Expectations {
public:
	// lookupLag: how long the module's device list may lag behind the
	// simulator (a name lookup that hangs holds it for 30 s).
	Expectations(const DeviceSet &devices, const Options &options, Ms lookupLag);

	// The churn, before it acts. Sources are known by their number.
	void sourceCreated(int source, Selection selection);
	void sourceDestroyed(int source);
	void selectionChanged(int source, Selection selection);
	void sourceRestarted(int source); // "Reconnect to Device": its stream closes and opens again
	void programChanged(std::optional<int> source);

	// The fault injector. device -1 stands for every device.
	void visibleChanged(uint32_t mask); // the devices usbmuxd lists
	void faultBegan(int device);
	void faultEnded(int device, Clock::time_point quietFrom);
	void outOfStep(int device);     // bytes that break the framing went into its streams
	void streamsClosed(int device); // ... and those streams are closed now

	// May the program show or sound the device at time t? Else *why tells
	// what the program had selected in the grace period before t.
	bool allowed(int device, Clock::time_point t, std::string *why) const;
	bool outOfStepNow(int device) const;

	// The device the program must show and sound now, if any: the program's
	// selected device, listed and undisturbed, with the time from which it
	// has been so.
	struct Expectation {
		int source;
		int device;
		Clock::time_point since;
	};
	std::optional<Expectation> expected() const;
	std::string program() const;                 // "camera-2 (dev-1)", for status lines
	std::string liveness() const;                // what expected() says and why, for status lines
	std::string disturbances(int exclude) const; // faults in force on the other devices, for reports

private:
	struct SourceState {
		Selection selection;
		Clock::time_point steadySince; // created, reselected or restarted
		uint32_t candidates = 0;       // "null": the devices it may have picked by itself
	};
	struct DeviceState {
		int faults = 0;
		int outOfStep = 0;
		Clock::time_point quietFrom{};
	};

	uint32_t soleVisibleSince(Clock::time_point from) const;
	uint32_t allowedMaskLocked() const;
	void recordLocked(Clock::time_point now);

	const DeviceSet &devices;
	const Ms grace;
	const Ms lookupLag;
	mutable std::mutex mutex;
	std::map<int, SourceState> sources;
	std::optional<int> programSource;
	Clock::time_point programSince{};
	std::vector<DeviceState> deviceStates;
	uint32_t visible = 0;
	std::deque<std::pair<Clock::time_point, uint32_t>> visibleHistory;
	std::deque<std::pair<Clock::time_point, uint32_t>> allowedHistory; // the mask from each time on
};

} // namespace soak
