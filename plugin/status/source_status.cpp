// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/source_status.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <util/base.h>

namespace status {

namespace {

using Connection = portal::DeviceConnection;

// A stream that ended from the device's side is told as detached when the
// device leaves the list (or cannot be connected for being gone) within
// this time; after it, as closed by the device. A little over one poll of
// the device manager.
constexpr auto kDetachGrace = std::chrono::milliseconds(1500);

// A missing device is kept apart from other failures because connectionChanged() also takes it as
// proof that the device was detached.
EndReason connectFailure(int result)
{
	if (result == -ECONNREFUSED)
		return EndReason::Refused;
	if (result == -ENODEV)
		return EndReason::NoDevice;
	return EndReason::ConnectFailed;
}

// A plain integer can be kept in an atomic; look() turns it back into a time point.
int64_t ticksOf(Clock::time_point t)
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

SourceStatus::SourceStatus(obs_source_t *source_) : SourceStatus(source_, Options{}) {}

SourceStatus::SourceStatus(obs_source_t *source_, Options options_)
	: source(source_),
	  options(std::move(options_)),
	  limiter([this](const std::string &text) { writeLog(text); }, options.now),
	  narrator(limiter)
{
	if (!options.name) {
		options.name = [this] {
			const char *name = source ? obs_source_get_name(source) : nullptr;
			return std::string(name ? name : "");
		};
	}
	if (!options.refreshProperties) {
		options.refreshProperties = [this] {
			if (source)
				obs_source_update_properties(source);
		};
	}
	const Clock::time_point now = options.now();
	record.connectionSince = now;
	record.connectedAt = now;
}

SourceStatus::~SourceStatus()
{
	stop();
}

void SourceStatus::writeLog(const std::string &text)
{
	if (options.log) {
		options.log(text);
		return;
	}
	const char *name = source ? obs_source_get_name(source) : nullptr;
	blog(LOG_INFO, "[obs-lumavey-plugin] '%s': %s", name ? name : "", text.c_str());
}

void SourceStatus::start()
{
	uint64_t devicesVersion = 0;
	const Clock::time_point now = options.now();
	const Evaluation e = evaluate(look(now, devicesVersion), now);
	{
		std::lock_guard lock(shownMutex);
		current = Shown{statusText(e), severityOf(e.state), e.state};
	}
	refreshedDevicesVersion = devicesVersion;

	std::lock_guard lock(roundMutex);
	running = true;
}

void SourceStatus::stop()
{
	{
		std::lock_guard lock(factsMutex);
		claimsGivenUp = true;
		if (options.claims)
			options.claims->release(this);
	}
	std::lock_guard lock(roundMutex);
	running = false;
}

void SourceStatus::setWaker(std::function<void()> waker_)
{
	waker = std::move(waker_);
}

void SourceStatus::round()
{
	roundAsked = false;
	std::lock_guard lock(roundMutex);
	if (running)
		tick();
}

void SourceStatus::poke()
{
	// One round asked for at a time: facts come in bursts.
	if (waker && !roundAsked.exchange(true))
		waker();
}

void SourceStatus::tick()
{
	const Clock::time_point now = options.now();
	uint64_t devicesVersion = 0;
	Facts facts = look(now, devicesVersion);

	// Frames per second of the current stream.
	if (facts.connections != meteredConnection) {
		fpsMeter.reset();
		meteredConnection = facts.connections;
	}
	// The stream's rate, from the gaps between the pictures' timestamps
	// (see OutputTap::videoRate). Counted against the time of this round,
	// the rate followed the decoder's output instead, which falls behind
	// and catches up on a loaded machine: 30 fps read 27 to 33. Only
	// pictures of this connection (facts.picture is of this one).
	if (const std::optional<double> rate = tap.videoRate(); rate && facts.picture)
		fpsMeter.sampleRate(now, *rate);
	facts.fps = fpsMeter.shown();

	facts.nameLookupPending = nameLookupPending(facts, now);
	const Evaluation e = evaluate(facts, now);
	// The log waits until usbmuxd has first answered, and for the name of a
	// chosen device just found, so that its lines name it.
	if (facts.usbmuxdReachable && !facts.nameLookupPending)
		narrator.narrate(facts, e);
	limiter.poll();

	Shown next{statusText(e), severityOf(e.state), e.state};
	{
		std::lock_guard lock(shownMutex);
		if (next.text != current.text || next.severity != current.severity) {
			current = std::move(next);
			refreshDue = true;
		}
	}
	if (devicesVersion != refreshedDevicesVersion) {
		refreshedDevicesVersion = devicesVersion;
		refreshDue = true;
	}
	if (refreshDue && (!lastRefresh || now - *lastRefresh >= options.refreshSpacing)) {
		refreshDue = false;
		lastRefresh = now;
		options.refreshProperties();
	}
}

bool SourceStatus::nameLookupPending(const Facts &facts, Clock::time_point now)
{
	// A name lookup gives up after 2 s; a name that comes later is not
	// waited for.
	constexpr auto kNameWait = std::chrono::milliseconds(2500);

	if (!facts.selection || facts.selection->empty())
		return false;
	const auto listed = std::find_if(facts.devices.begin(), facts.devices.end(),
					 [&](const DeviceEntry &device) { return device.uuid == *facts.selection; });
	if (listed == facts.devices.end() || listed->named) {
		unnamedSince.reset();
		return false;
	}
	if (!unnamedSince || unnamedSerial != facts.selectionSerial) {
		unnamedSince = now;
		unnamedSerial = facts.selectionSerial;
	}
	return now - *unnamedSince < kNameWait;
}

Facts SourceStatus::look(Clock::time_point now, uint64_t &devicesVersion)
{
	Facts facts;
	std::lock_guard lock(factsMutex);
	Record &r = record;
	if (!r.loss.settled && now - r.loss.at >= kDetachGrace)
		r.loss.settled = true;

	facts.usbmuxdReachable = r.usbmuxdReachable;
	facts.devices = r.devices;
	facts.selection = r.selection;
	facts.selectionSerial = r.selectionSerial;
	if (r.selection) {
		if (auto known = r.known.find(*r.selection); known != r.known.end() && known->second.named)
			facts.selectedName = known->second.name;
	}
	facts.known.reserve(r.known.size());
	for (const auto &[udid, device] : r.known)
		facts.known.push_back(device);
	facts.connectionAllowed = r.connectionAllowed;
	facts.showing = r.showing;
	if (options.claims && r.selection && !r.selection->empty())
		facts.sharedWith = options.claims->otherClaimant(*r.selection, this);
	facts.connection = r.connection;
	facts.connectionSince = r.connectionSince;
	facts.lastEnd = r.lastEnd;
	const Clock::time_point lastPacket{std::chrono::duration_cast<Clock::duration>(
		std::chrono::nanoseconds(lastPacketNs.load(std::memory_order_relaxed)))};
	facts.lastData = std::max(r.connectedAt, lastPacket);
	facts.connections = r.connections;
	facts.loss = r.loss;
	if (r.connections > 0) {
		if (tap.videoFrames() > r.videoBase)
			facts.picture = tap.lastVideoFormat();
		if (tap.audioBlocks() > r.audioBase)
			facts.sound = tap.lastAudioFormat();
	}
	devicesVersion = r.devicesVersion;
	return facts;
}

void SourceStatus::setUsbmuxdReachable(bool reachable)
{
	{
		std::lock_guard lock(factsMutex);
		if (record.usbmuxdReachable == reachable)
			return;
		record.usbmuxdReachable = reachable;
	}
	poke();
}

void SourceStatus::setDevices(std::vector<DeviceEntry> devices)
{
	{
		std::lock_guard lock(factsMutex);
		if (devices == record.devices)
			return;
		// A name once read is kept while the device is listed without one.
		for (const DeviceEntry &device : devices) {
			auto [known, added] = record.known.try_emplace(device.uuid, device);
			if (!added && (device.named || !known->second.named))
				known->second = device;
		}
		record.devices = std::move(devices);
		record.devicesVersion++;
	}
	poke();
}

void SourceStatus::deviceRemoved(const std::string &udid)
{
	{
		std::lock_guard lock(factsMutex);
		// Not attached from now on, before the device list that follows
		// says so: a stream that the removal ends is not taken meanwhile
		// for a device that is attached and being connected again.
		const auto gone = std::remove_if(record.devices.begin(), record.devices.end(),
						 [&](const DeviceEntry &device) { return device.uuid == udid; });
		if (gone != record.devices.end()) {
			record.devices.erase(gone, record.devices.end());
			record.devicesVersion++;
		}
		if (!record.selection || *record.selection != udid)
			return;
		const Clock::time_point now = options.now();
		if (!record.loss.settled) {
			record.loss.reason = LossReason::Detached;
			record.loss.settled = true;
		} else if (record.connection == Connection::Connected && record.lastEnd != EndReason::OutOfStep) {
			endStream(LossReason::Detached, true, now);
		}
	}
	poke();
}

void SourceStatus::setSelection(const std::optional<std::string> &selection)
{
	{
		std::lock_guard lock(factsMutex);
		if (selection == record.selection)
			return;
		record.selection = selection;
		record.selectionSerial++;
		resetConnection(options.now());
		updateClaim();
	}
	poke();
}

void SourceStatus::setConnectionAllowed(bool allowed)
{
	{
		std::lock_guard lock(factsMutex);
		if (record.connectionAllowed == allowed)
			return;
		record.connectionAllowed = allowed;
		updateClaim();
	}
	poke();
}

void SourceStatus::setShowing(bool showing)
{
	{
		std::lock_guard lock(factsMutex);
		if (record.showing == showing)
			return;
		record.showing = showing;
	}
	poke();
}

void SourceStatus::updateClaim()
{
	if (!options.claims || claimsGivenUp)
		return;
	// A source that may not connect takes nothing from another.
	options.claims->claim(this, record.connectionAllowed ? record.selection : std::nullopt, options.name);
}

// The caller must hold factsMutex, as for endStream().
void SourceStatus::resetConnection(Clock::time_point now)
{
	record.connection = Connection::Disconnected;
	record.connectionSince = now;
	record.connectedAt = now;
	record.lastEnd = EndReason::None;
	// Counted afresh for the new selection.
	record.connections = 0;
	record.loss = Loss{};
}

// Must run before record.connection takes its new value, since hadPicture depends on the stream
// still being marked as connected.
void SourceStatus::endStream(LossReason reason, bool settled, Clock::time_point now)
{
	Loss &loss = record.loss;
	loss.serial++;
	loss.reason = reason;
	loss.at = now;
	loss.settled = settled;
	loss.hadPicture = record.connection == Connection::Connected && tap.videoFrames() > record.videoBase;
}

void SourceStatus::connectionChanged(const std::string &udid, Connection::State state, int connectResult)
{
	{
		std::lock_guard lock(factsMutex);
		if (!record.selection || *record.selection != udid)
			return;
		const Clock::time_point now = options.now();
		switch (state) {
		case Connection::Connected:
			record.lastEnd = EndReason::None;
			record.connections++;
			record.connectedAt = now;
			record.videoBase = tap.videoFrames();
			record.audioBase = tap.audioBlocks();
			// Connected again: the device that ended the last stream is still there.
			record.loss.settled = true;
			break;
		case Connection::ConnectFailed:
			record.lastEnd = connectFailure(connectResult);
			if (record.lastEnd == EndReason::NoDevice && !record.loss.settled) {
				record.loss.reason = LossReason::Detached;
				record.loss.settled = true;
			}
			break;
		case Connection::Errored:
			// The stream ended from the other side: the app closed it, or the
			// device went away with it, which the next moments tell. A
			// device removed already ended its stream with the removal.
			if ((record.connection == Connection::Connected ||
			     record.connection == Connection::Connecting) &&
			    std::any_of(record.devices.begin(), record.devices.end(),
					[&](const DeviceEntry &device) { return device.uuid == udid; }))
				endStream(LossReason::ClosedByDevice, false, now);
			if (record.lastEnd != EndReason::OutOfStep)
				record.lastEnd = EndReason::ClosedByDevice;
			break;
		case Connection::Connecting:
		case Connection::Disconnected:
			break;
		}
		record.connection = state;
		record.connectionSince = now;
	}
	poke();
}

void SourceStatus::streamOutOfStep(const std::string &udid)
{
	{
		std::lock_guard lock(factsMutex);
		if (!record.selection || *record.selection != udid)
			return;
		// Only a connected stream counts as a loss, but the end reason is noted in either case.
		if (record.connection == Connection::Connected)
			endStream(LossReason::OutOfStep, true, options.now());
		record.lastEnd = EndReason::OutOfStep;
	}
	poke();
}

// Takes no lock and wakes nobody, which keeps it cheap for each packet; the next tick picks the
// time up. Relaxed order is enough, as no other data depends on this value.
void SourceStatus::notePacket()
{
	lastPacketNs.store(ticksOf(options.now()), std::memory_order_relaxed);
}

SourceStatus::Shown SourceStatus::shown() const
{
	std::lock_guard lock(shownMutex);
	return current;
}

std::optional<std::string> SourceStatus::selection() const
{
	std::lock_guard lock(factsMutex);
	return record.selection;
}

std::optional<std::string> SourceStatus::knownName(const std::string &udid) const
{
	std::lock_guard lock(factsMutex);
	if (auto known = record.known.find(udid); known != record.known.end() && known->second.named)
		return known->second.name;
	return std::nullopt;
}

std::vector<DeviceEntry> SourceStatus::knownDevices() const
{
	std::lock_guard lock(factsMutex);
	std::vector<DeviceEntry> devices;
	devices.reserve(record.known.size());
	for (const auto &[udid, device] : record.known)
		devices.push_back(device);
	return devices;
}

} // namespace status
