// SPDX-License-Identifier: GPL-2.0-or-later
#include "fault_injector.hpp"

#include <cstdio>

namespace soak {

namespace {

// A name lookup that gets no answer gives up after 30 s (libimobiledevice);
// the device is quiet again a little after that.
constexpr auto kHungLookup = std::chrono::seconds(32);
constexpr size_t kOversizeBytes = 32u << 20;
constexpr uint32_t kUnhandledType = 103;
constexpr uint32_t kVideoType = 101;
constexpr uint32_t kAudioType = 102;
constexpr int kEmptyBurst = 12;

// One packet of the app's stream: the 16-byte big-endian header, then the payload.
std::vector<uint8_t> packet(uint32_t type, uint32_t tag, const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> out;
	out.reserve(16 + payload.size());
	// Four words of four bytes make the 16-byte header, highest byte first: type 101 goes out as
	// 00 00 00 65 in hex. An empty payload leaves just the header, with a size of 0.
	for (uint32_t word : {1u, type, tag, static_cast<uint32_t>(payload.size())})
		for (int shift = 24; shift >= 0; shift -= 8)
			out.push_back(static_cast<uint8_t>(word >> shift));
	out.insert(out.end(), payload.begin(), payload.end());
	return out;
}

// Relative odds for inject(). If only detach, name hang and oversize were on offer, the total
// would be 3 + 2 + 1 = 6 and detach would come up half the time.
int weight(Fault fault)
{
	switch (fault) {
	case Fault::Oversize:
		return 1;
	case Fault::NameHang:
		return 2;
	default:
		return 3;
	}
}

std::string seconds(Clock::duration d)
{
	char text[32];
	snprintf(text, sizeof(text), "%.2f s", std::chrono::duration<double>(d).count());
	return text;
}

} // namespace

FaultInjector::FaultInjector(SimulatorControl &sim, const DeviceSet &devices, Expectations &expectations,
			     ActivityLog &activity, const PhasePlan &plan, const Options &options)
	: sim(sim),
	  devices(devices),
	  expectations(expectations),
	  activity(activity),
	  plan(plan),
	  options(options),
	  rng(streamSeed(options.seed, 1)),
	  model(static_cast<size_t>(devices.size()))
{
}

FaultInjector::~FaultInjector()
{
	stop();
}

void FaultInjector::start()
{
	thread = std::thread([this] { run(); });
}

void FaultInjector::stop()
{
	{
		// Setting the flag under the mutex keeps run() from missing the wake-up between testing it
		// and going to sleep.
		std::lock_guard lock(mutex);
		stopping = true;
	}
	wake.notify_all();
	// After the first join the thread is no longer joinable, so the destructor may call stop()
	// again without effect. endAll() has to wait for the join because pending has no lock of its
	// own against the injector thread.
	if (thread.joinable()) {
		thread.join();
		endAll();
	}
}

// Both ends are included, and low must not exceed high. Each call advances the generator, so
// adding, dropping or reordering calls changes what a seed replays.
Clock::duration FaultInjector::between(Ms low, Ms high)
{
	std::uniform_int_distribution<int64_t> pick(low.count(), high.count());
	return Ms(pick(rng));
}

void FaultInjector::run()
{
	auto nextFault = Clock::now() + between(options.faultInterval.low, options.faultInterval.high);
	std::unique_lock lock(mutex);
	for (;;) {
		// Two schedules are merged here: the next new fault and the earliest pending event. On a
		// tie the new fault goes first.
		const bool planned = pending.empty() || nextFault <= pending.begin()->first.first;
		const auto due = planned ? nextFault : pending.begin()->first.first;
		// This returns true only when stopping; a timeout returns false and the due item runs. An
		// item already overdue runs without waiting.
		if (wake.wait_until(lock, due, [this] { return stopping; }))
			return;
		// apply() locks the same mutex for its counters, so holding it here would deadlock.
		lock.unlock();
		if (planned) {
			// The planned time is passed on, not the present one, so a late wake-up does not shift
			// the rest of the schedule.
			inject(due);
			nextFault = due + between(options.faultInterval.low, options.faultInterval.high);
			// No new fault in a calm.
			if (plan.calmAt(nextFault))
				nextFault = plan.calmEnd(nextFault);
		} else {
			// The event leaves the map before it acts, because acting may add follow-up events
			// through after().
			auto node = pending.extract(pending.begin());
			ActivityLog::Step step(activity, "faults", node.mapped().what);
			node.mapped().act(node.key().first);
		}
		lock.lock();
	}
}

// The running number makes every key unique, so events due at the same time all fit in the map and
// run in the order they were added.
void FaultInjector::after(Clock::time_point due, std::string what, std::function<void(Clock::time_point)> act)
{
	pending.emplace(std::make_pair(due, order++), Event{std::move(what), std::move(act)});
}

uint32_t FaultInjector::listedMask() const
{
	uint32_t mask = 0;
	for (int d = 0; d < devices.size(); ++d)
		if (model[static_cast<size_t>(d)].attached)
			mask |= 1u << d;
	// While usbmuxd is down nothing is listed, but the attached flags survive, so the devices come
	// back with it.
	return usbmuxdUp ? mask : 0;
}

bool FaultInjector::applicable(Fault fault, int device) const
{
	const DeviceModel &m = model[static_cast<size_t>(device)];
	switch (fault) {
	case Fault::Detach:
	case Fault::Reattach:
	case Fault::LockdownRefused:
	case Fault::NameError:
	case Fault::NameHang:
		// busy lasts from the detach until the lookup fault has ended, which keeps a second detach
		// from overlapping the first.
		return m.attached && !m.busy;
	case Fault::Stall:
	case Fault::Hiccup:
		// Stall and hiccup share one flag because both work through setStalled(), where the end of
		// one would also end the other. Drip has its own, so it may overlap either.
		return !m.stalled;
	case Fault::Drip:
		return !m.drip;
	case Fault::Refuse:
		return !m.refused;
	case Fault::UsbmuxdDown:
		return usbmuxdUp && device == 0; // not a device's fault: offered once
	default:
		return m.attached;
	}
}

void FaultInjector::inject(Clock::time_point due)
{
	std::vector<std::pair<Fault, std::vector<int>>> choices;
	int total = 0;
	for (Fault f : options.faults) {
		std::vector<int> on;
		for (int d = 0; d < devices.size(); ++d)
			if (applicable(f, d))
				on.push_back(d);
		if (!on.empty()) {
			choices.emplace_back(f, std::move(on));
			total += weight(f);
		}
	}
	if (choices.empty())
		return;
	int pick = std::uniform_int_distribution<int>(0, total - 1)(rng);
	// The pick is walked down through the weights. With weights 3, 2 and 1 and a pick of 4, the
	// first leaves 1 and the second leaves -1, so the second is chosen. As the pick is below the
	// total, one choice always matches.
	for (const auto &[fault, on] : choices) {
		pick -= weight(fault);
		if (pick >= 0)
			continue;
		const int device = on[std::uniform_int_distribution<size_t>(0, on.size() - 1)(rng)];
		apply(fault, device, due);
		return;
	}
}

void FaultInjector::detachFor(int d, Clock::time_point due, Ms low, Ms high, Fault fault)
{
	const std::string udid = devices[d].udid;
	const std::string who = devices.label(d);
	DeviceModel &m = model[static_cast<size_t>(d)];
	// Both lengths are drawn for a plain detach too, although it has no use for the second, so the
	// number of draws is the same for each fault that comes here.
	const auto away = between(low, high);
	const auto back = between(Ms(1000), Ms(3000)); // how long the lookup fault outlasts the return
	m.attached = false;
	m.busy = true;
	// The expectations change before the simulator does; otherwise the monitor could still demand
	// a picture from a device that is already gone.
	expectations.faultBegan(d);
	expectations.visibleChanged(listedMask());
	// The lookup fault is put in place before the device leaves, so it is already in force when
	// the device comes back.
	switch (fault) {
	case Fault::LockdownRefused:
		sim.setPortRefused(udid, devicesim::kLockdownPort, true);
		break;
	case Fault::NameError:
		sim.setNameReply(udid, devicesim::NameReply::Error);
		break;
	case Fault::NameHang:
		sim.setNameReply(udid, devicesim::NameReply::NoReply);
		break;
	default:
		break;
	}
	sim.detach(udid);
	expectations.streamsClosed(d);
	// The handler runs long after this function has returned, so it copies the strings and looks
	// the model up again by index.
	after(due + away, "attach " + who + " again", [this, d, udid, who, fault, back](Clock::time_point t) {
		DeviceModel &m = model[static_cast<size_t>(d)];
		m.attached = true;
		expectations.visibleChanged(listedMask());
		sim.reattach(udid);
		const auto attachedAt = Clock::now();
		if (fault == Fault::Detach) {
			m.busy = false;
			expectations.faultEnded(d, attachedAt);
			return;
		}
		// A second event ends the lookup fault. For a name hang with 2 s away and 1.5 s more of
		// fault, the device is free for new faults after 3.5 s but counts as quiet only about 34 s
		// after the detach, 32 s after its return.
		after(t + back, std::string(name(fault)) + " on " + who + " ends",
		      [this, d, udid, fault, attachedAt](Clock::time_point) {
			      if (fault == Fault::LockdownRefused)
				      sim.setPortRefused(udid, devicesim::kLockdownPort, false);
			      else
				      sim.setNameReply(udid, devicesim::NameReply::Name);
			      model[static_cast<size_t>(d)].busy = false;
			      // Lookups that got no answer go on until the client gives up.
			      expectations.faultEnded(d, fault == Fault::NameHang ? attachedAt + kHungLookup
										  : Clock::now());
		      });
	});
}

void FaultInjector::repairWhenOpen(int d, Clock::time_point due)
{
	const std::string udid = devices[d].udid;
	after(due, "close " + devices.label(d) + "'s streams that are out of step", [this, d, udid](Clock::time_point) {
		// Closed since (by a fault or the module), the broken streams are gone.
		if (expectations.outOfStepNow(d) && sim.openSessions(udid) > 0)
			sim.closeStreams(udid, false);
		expectations.streamsClosed(d);
		// This runs whether or not anything had to be closed, because it balances the faultBegan()
		// made when the bytes were sent.
		expectations.faultEnded(d, Clock::now());
	});
}

void FaultInjector::send(int d, std::vector<uint8_t> bytes)
{
	sim.sendRaw(devices[d].udid, std::move(bytes));
}

std::vector<uint8_t> FaultInjector::adtsFrame(int d)
{
	return sim.toneFrame(devices[d].udid);
}

int FaultInjector::withOpenStream(int d) const
{
	// The search starts at d itself and wraps around: with four devices and d = 2 it tries 2, 3,
	// 0, 1. If no stream is open anywhere, d is kept.
	for (int i = 0; i < devices.size(); ++i) {
		const int candidate = (d + i) % devices.size();
		if (model[static_cast<size_t>(candidate)].attached && sim.openSessions(devices[candidate].udid) > 0)
			return candidate;
	}
	return d;
}

void FaultInjector::apply(Fault fault, int chosen, Clock::time_point due)
{
	// A one-shot fault on a stream goes to the next device with a stream open
	// when the chosen one has none (no draw depends on it, so seeds replay).
	const bool onStream = fault == Fault::CloseMid || fault == Fault::CloseBoundary || fault == Fault::Garbage ||
			      fault == Fault::Huge || fault == Fault::AacPair || fault == Fault::AacTail ||
			      fault == Fault::EmptyBurst || fault == Fault::Oversize;
	const int d = onStream ? withOpenStream(chosen) : chosen;
	const std::string udid = devices[d].udid;
	const std::string who = devices.label(d);
	DeviceModel &m = model[static_cast<size_t>(d)];
	{
		std::lock_guard lock(mutex);
		// Counted before it is known whether a stream is open, so the idle faults are part of this
		// number.
		injected[fault]++;
	}
	// Besides answering, this counts the fault as idle, so it must be called at most once per
	// fault.
	auto noStream = [&] {
		if (sim.openSessions(udid) > 0)
			return false;
		std::lock_guard lock(mutex);
		idle[fault]++;
		return true;
	};
	// For faults that are over as soon as act() returns. The device's quiet time then starts after
	// the act, and no event is left pending.
	auto oneShot = [&](const std::string &what, const std::function<void()> &act) {
		ActivityLog::Step step(activity, "faults", what);
		expectations.faultBegan(d);
		act();
		expectations.faultEnded(d, Clock::now());
	};

	switch (fault) {
	case Fault::Detach:
	case Fault::LockdownRefused:
	case Fault::NameError:
	case Fault::NameHang: {
		ActivityLog::Step step(activity, "faults", std::string(name(fault)) + " on " + who);
		if (fault == Fault::Detach)
			detachFor(d, due, Ms(500), Ms(4000), fault);
		else
			detachFor(d, due, Ms(1200), Ms(3000), fault);
		break;
	}
	case Fault::Reattach:
		oneShot("reattach " + who, [&] {
			sim.reattach(udid);
			// The device stays listed as far as the expectations go, so only its streams are
			// reported closed and the visible mask is left alone.
			expectations.streamsClosed(d);
		});
		break;
	case Fault::CloseMid:
	case Fault::CloseBoundary:
		oneShot(std::string(name(fault)) + " on " + who, [&] {
			sim.closeStreams(udid, fault == Fault::CloseMid);
			expectations.streamsClosed(d);
		});
		break;
	case Fault::Garbage:
	case Fault::Huge: {
		// Both draws come before the check for an open stream, and the byte count is drawn even
		// for the huge header. Whether a stream is open depends on timing, and a draw that hung on
		// it would make the same seed take another course.
		const size_t bytes = std::uniform_int_distribution<size_t>(64, 4096)(rng);
		const auto repairIn = between(Ms(1000), Ms(3000));
		ActivityLog::Step step(activity, "faults",
				       fault == Fault::Garbage ? std::to_string(bytes) + " bytes of garbage into " + who
							       : "a 0xFFFFFFFF payload size into " + who);
		// Only into streams open now: one held for a later stream would break it unseen.
		if (noStream())
			break;
		expectations.faultBegan(d);
		// Two separate counts: the fault lasts until the scheduled repair, while the out-of-step
		// mark goes with whatever closes the streams first.
		expectations.outOfStep(d);
		if (fault == Fault::Garbage)
			sim.sendGarbage(udid, bytes);
		else
			sim.sendHugeHeader(udid);
		repairWhenOpen(d, due + repairIn);
		break;
	}
	case Fault::Stall:
	case Fault::Hiccup:
	case Fault::Drip: {
		const auto length = fault == Fault::Hiccup ? between(Ms(250), Ms(900)) : between(Ms(300), Ms(3000));
		ActivityLog::Step step(activity, "faults",
				       std::string(name(fault)) + " " + who + " for " + seconds(length));
		(fault == Fault::Drip ? m.drip : m.stalled) = true;
		expectations.faultBegan(d);
		if (fault == Fault::Drip)
			sim.setDrip(udid, true);
		else
			sim.setStalled(udid, true, fault == Fault::Hiccup);
		// The end is planned from the due time, and only this event clears the flag that keeps
		// applicable() from offering the fault again.
		after(due + length, std::string(name(fault)) + " on " + who + " ends",
		      [this, d, udid, fault](Clock::time_point) {
			      DeviceModel &m = model[static_cast<size_t>(d)];
			      if (fault == Fault::Drip) {
				      sim.setDrip(udid, false);
				      m.drip = false;
			      } else {
				      sim.setStalled(udid, false);
				      m.stalled = false;
			      }
			      expectations.faultEnded(d, Clock::now());
		      });
		break;
	}
	case Fault::Refuse: {
		const auto length = between(Ms(1000), Ms(4000));
		ActivityLog::Step step(activity, "faults", "refuse port 2345 of " + who + " for " + seconds(length));
		m.refused = true;
		expectations.faultBegan(d);
		// The port is refused before the streams are closed; the other way round, a client could
		// reconnect in between and keep its stream through the fault.
		sim.setPortRefused(udid, devicesim::kAppPort, true);
		sim.closeStreams(udid, false);
		expectations.streamsClosed(d);
		after(due + length, "port 2345 of " + who + " open again", [this, d, udid](Clock::time_point) {
			sim.setPortRefused(udid, devicesim::kAppPort, false);
			model[static_cast<size_t>(d)].refused = false;
			expectations.faultEnded(d, Clock::now());
		});
		break;
	}
	case Fault::UsbmuxdDown: {
		const auto length = between(Ms(500), Ms(3000));
		ActivityLog::Step step(activity, "faults", "usbmuxd down for " + seconds(length));
		// The flag has to change before listedMask() is called, here and in the handler below,
		// since the mask is computed from it. Devices due to be attached meanwhile are marked so,
		// but stay unlisted until usbmuxd is up.
		usbmuxdUp = false;
		expectations.faultBegan(-1);
		expectations.visibleChanged(listedMask());
		sim.setUsbmuxdAvailable(false);
		after(due + length, "usbmuxd up again", [this](Clock::time_point) {
			usbmuxdUp = true;
			expectations.visibleChanged(listedMask());
			sim.setUsbmuxdAvailable(true);
			expectations.faultEnded(-1, Clock::now());
		});
		break;
	}
	case Fault::AacPair:
	case Fault::AacTail:
		oneShot(std::string(fault == Fault::AacPair
					    ? "two ADTS frames in one audio payload"
					    : "an ADTS frame and a trailing byte in one audio payload") +
				" into " + who,
			[&] {
				std::vector<uint8_t> payload = adtsFrame(d);
				if (fault == Fault::AacPair) {
					const std::vector<uint8_t> second = adtsFrame(d);
					// Both frames share one packet, whose header gives their combined size.
					payload.insert(payload.end(), second.begin(), second.end());
				} else {
					payload.push_back(0);
				}
				// Called for its count alone: the bytes are sent either way, and summary() lists
				// the fault among those held for the next stream.
				noStream();
				send(d, packet(kAudioType, 0, payload));
			});
		break;
	case Fault::EmptyBurst:
		oneShot(std::to_string(kEmptyBurst) + " empty video payloads into " + who, [&] {
			std::vector<uint8_t> bytes;
			for (int i = 0; i < kEmptyBurst; ++i) {
				const std::vector<uint8_t> p = packet(kVideoType, 0, {});
				// The packets are joined and sent in one call: 12 headers of 16 bytes, 192 bytes
				// in all.
				bytes.insert(bytes.end(), p.begin(), p.end());
			}
			noStream();
			send(d, std::move(bytes));
		});
		break;
	case Fault::Oversize:
		oneShot("a 32 MiB packet of type 103 into " + who, [&] {
			noStream();
			// The payload is all zeros; with its header the packet has 33,554,448 bytes. packet()
			// copies the payload, so about 64 MiB are in use for a moment.
			send(d, packet(kUnhandledType, 0, std::vector<uint8_t>(kOversizeBytes)));
		});
		break;
	}
}

void FaultInjector::endAll()
{
	// The rest of the schedule at once: every fault in force ends.
	while (!pending.empty()) {
		// The handlers run in due order but without waiting. One may add another, as the return of
		// a device does for its lookup fault, so the loop goes on until the map is empty.
		auto node = pending.extract(pending.begin());
		node.mapped().act(node.key().first);
	}
}

uint64_t FaultInjector::total() const
{
	std::lock_guard lock(mutex);
	uint64_t n = 0;
	for (const auto &[fault, count] : injected)
		n += count;
	return n;
}

std::string FaultInjector::summary() const
{
	std::lock_guard lock(mutex);
	uint64_t n = 0;
	std::string list;
	for (const auto &[fault, count] : injected) {
		n += count;
		list += std::string(list.empty() ? "" : ", ") + name(fault) + " " + std::to_string(count);
	}
	std::string s = "  faults injected: " + std::to_string(n) + (list.empty() ? "" : " (" + list + ")") + "\n";
	// The idle faults are already in the total above: with 10 injected and 2 idle, the summary
	// says 10, of them 2 with no stream open.
	if (!idle.empty()) {
		std::string none;
		for (const auto &[fault, count] : idle)
			none += std::string(none.empty() ? "" : ", ") + name(fault) + " " + std::to_string(count);
		s += "    of them with no stream open (garbage and huge: left out; the rest: held for the next stream): " +
		     none + "\n";
	}
	return s;
}

} // namespace soak
