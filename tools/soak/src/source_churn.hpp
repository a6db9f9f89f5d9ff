// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Works the camera sources the way a user and OBS do, one random action at a
// time: creates and releases sources, changes their device, latency and
// disconnect-on-inactive settings, presses their buttons, makes one or none
// the program and activates others. The choices come from the seed alone
// (like the faults). Tells the expectations what it is about to do. Every
// call runs on the thread that made the host (libobs's rule for sources).

#include "activity_log.hpp"
#include "device_set.hpp"
#include "expectations.hpp"
#include "failure_log.hpp"
#include "options.hpp"
#include "side_view.hpp"
#include "obshost/host.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace soak {

class SourceChurn {
public:
	SourceChurn(obshost::Host &host, const DeviceSet &devices, Expectations &expectations, ActivityLog &activity,
		    FailureLog &failures, const Options &options);
	~SourceChurn(); // releases the sources still held
	SourceChurn(const SourceChurn &) = delete;
	SourceChurn &operator=(const SourceChurn &) = delete;

	void begin();                   // the first source, shown as the program
	void step();                    // one random action
	void settle();                  // at the start of a calm: a source selecting a device as the program
	Clock::duration nextInterval(); // the wait before the next step
	void releaseAll();

	uint64_t total() const;
	std::string summary() const;
	std::string status() const; // "2 sources"; any thread

private:
	struct Source {
		int id;
		obs_source_t *source;
		Selection selection;
		int latency;
		bool disconnectOnInactive;
		bool extraActive; // obs_source_inc_active in force, and drawn in the side view
	};

	Selection randomSelection();
	Source *randomSource();
	void create();
	void destroy(Source &s);
	void select(Source &s);
	void toggleLatency(Source &s);
	void toggleDisconnectOnInactive(Source &s);
	void press(Source &s, const char *button, const char *label);
	void refresh(Source &s);
	void changeProgram();
	void toggleActivity(Source &s);
	void update(Source &s, const std::string &what, obs_data_t *settings);
	std::string label(const Source &s) const;

	obshost::Host &host;
	const DeviceSet &devices;
	Expectations &expectations;
	ActivityLog &activity;
	FailureLog &failures;
	const Options &options;
	std::mt19937_64 rng;
	std::vector<Source> sources;
	std::optional<int> program;
	int nextId = 1;
	std::map<Churn, uint64_t> done;
	SideView sideView;            // draws the sources activated beside the program
	std::atomic<size_t> count{0}; // for status, read on other threads
};

} // namespace soak
