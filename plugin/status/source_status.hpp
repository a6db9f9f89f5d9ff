// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <obs.h>

#include "portal/device_connection.hpp"
#include "status/device_claims.hpp"
#include "status/device_labels.hpp"
#include "status/fps_meter.hpp"
#include "status/status_log.hpp"
#include "status/output_tap.hpp"
#include "status/status_model.hpp"
#include "status/status_narrator.hpp"

namespace status {

// The live status of one camera source. The source's parts report facts
// through the set/note calls below; rounds on the owner's thread word the
// state for the properties (shown), tell its changes to the log (at most
// one line a second, failing states only reminded of once a minute) and,
// when the status or the device list changed, ask the host to redraw open
// properties, at most twice a second. The owner runs a round every
// tickPeriod and soon after each change of the facts (through the waker).
//
// Threads: the fact calls come from any thread (the host's, the device
// manager's, controllers', receive threads) and never wait: each takes a
// short lock that is never held while calling out. shown, selection and
// selection are for the host's properties and never wait either. round
// runs on the owner's thread of rounds; start, stop and the destructor
// belong to the owner.
class SourceStatus {
public:
	struct Options {
		std::function<Clock::time_point()> now = Clock::now;
		std::chrono::milliseconds tickPeriod{250};
		std::chrono::milliseconds refreshSpacing{500};
		// Where the status lines go, each without the module's prefix.
		// Default: blog at LOG_INFO, "[obs-lumavey-plugin] '<source name>': <text>".
		StatusLog::Writer log;
		// Asks the host to redraw the source's open properties.
		// Default: obs_source_update_properties.
		std::function<void()> refreshProperties;
		// Where the sources tell which device each takes, and what the
		// user calls it. Default: the module's, and the source's name.
		DeviceClaims *claims = &DeviceClaims::module();
		std::function<std::string()> name;
	};

	struct Shown {
		std::string text;
		Severity severity = Severity::Normal;
		State state = State::NoDevice;
	};

	// source: not owned, outlives this object (may be null in tests).
	explicit SourceStatus(obs_source_t *source);
	SourceStatus(obs_source_t *source, Options options);
	~SourceStatus();
	SourceStatus(const SourceStatus &) = delete;
	SourceStatus &operator=(const SourceStatus &) = delete;

	// Before any fact comes: how a fact asks for a round soon. It must not
	// wait; it may run on any thread that reports a fact.
	void setWaker(std::function<void()> waker);
	std::chrono::milliseconds tickPeriod() const { return options.tickPeriod; }
	// Words the first status at once; rounds run from now on.
	void start();
	// Once it returns, no round is in progress and none runs, and the
	// device's claim is given up: nothing is logged or refreshed afterwards.
	// Facts are still taken (and ignored).
	void stop();
	// A round on the owner's thread between start and stop: tick.
	void round();
	// One round: look, tell, publish, refresh. Tests that run no rounds
	// call it themselves.
	void tick();
	// Whether the chosen device, listed without a name, was attached so
	// lately that its name lookup may still answer.
	bool nameLookupPending(const Facts &facts, Clock::time_point now);

	// Facts.
	void setUsbmuxdReachable(bool reachable);
	// The attached devices, ascending UDID.
	void setDevices(std::vector<DeviceEntry> devices);
	void deviceRemoved(const std::string &udid);
	// The selection as the source holds it: empty for "None", "" for the default.
	void setSelection(const std::optional<std::string> &selection);
	void setConnectionAllowed(bool allowed);
	// libobs shows or hides the source (on any view, the preview included).
	void setShowing(bool showing);
	// A connection of the device udid took a new state; connectResult is
	// the result of its last usbmuxd_connect (a socket, or a negative errno).
	void connectionChanged(const std::string &udid, portal::DeviceConnection::State state, int connectResult);
	void streamOutOfStep(const std::string &udid);
	// A packet of the selected device's stream arrived. Lock-free.
	void notePacket();

	// Notes what the source's output seam passes on (see OutputTap).
	OutputTap &outputs() { return tap; }

	Shown shown() const;
	std::optional<std::string> selection() const;
	// The name a device had when it was last listed, if it ever had one.
	std::optional<std::string> knownName(const std::string &udid) const;
	// Every device listed since the source was made, with the name it last
	// had (the latest entry when it never had one).
	std::vector<DeviceEntry> knownDevices() const;

private:
	// What the hooks keep; guarded by factsMutex.
	struct Record {
		std::optional<bool> usbmuxdReachable;
		std::vector<DeviceEntry> devices;
		std::map<std::string, DeviceEntry> known; // every device seen, by UDID
		std::optional<std::string> selection;
		uint64_t selectionSerial = 0;
		bool connectionAllowed = true;
		bool showing = false;
		portal::DeviceConnection::State connection = portal::DeviceConnection::Disconnected;
		Clock::time_point connectionSince;
		EndReason lastEnd = EndReason::None;
		Clock::time_point connectedAt;
		uint64_t connections = 0;
		Loss loss;
		uint64_t videoBase = 0; // the tap's counts when the connection was made
		uint64_t audioBase = 0;
		uint64_t devicesVersion = 0;
	};

	void poke();
	// Under factsMutex: the claim that the selection and the policy make.
	void updateClaim();
	void resetConnection(Clock::time_point now);
	void endStream(LossReason reason, bool settled, Clock::time_point now);
	Facts look(Clock::time_point now, uint64_t &devicesVersion);
	void writeLog(const std::string &text);

	obs_source_t *const source;
	Options options;
	OutputTap tap;

	mutable std::mutex factsMutex;
	Record record;
	bool claimsGivenUp = false;           // by stop: no claim is made again
	std::atomic<int64_t> lastPacketNs{0}; // the options' clock, since its epoch

	// Only the rounds (or the test calling tick) touch these, one at a time.
	StatusLog limiter;
	StatusNarrator narrator;
	FpsMeter fpsMeter;
	uint64_t meteredConnection = 0;
	// Since when the chosen device has been listed without a name, for
	// the selection of that serial; reset once it is named or gone, so
	// that a device attached again is waited for again.
	std::optional<Clock::time_point> unnamedSince;
	uint64_t unnamedSerial = 0;
	std::optional<Clock::time_point> lastRefresh;
	bool refreshDue = false;
	uint64_t refreshedDevicesVersion = 0;

	mutable std::mutex shownMutex;
	Shown current;

	std::function<void()> waker;         // set before any fact
	std::atomic<bool> roundAsked{false}; // a round was asked for and has not begun
	std::mutex roundMutex;               // held over a round, and by start and stop
	bool running = false;                // guarded by roundMutex: between start and stop
};

} // namespace status
