// SPDX-License-Identifier: GPL-2.0-or-later
#include "expectations.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace soak {

namespace {

// How much of the allowed history to keep beyond the grace period.
constexpr auto kHistoryKept = std::chrono::seconds(30);

// Bit d of the mask stands for device d, so 0x5 reads "dev-1 or dev-3".
std::string maskLabel(const DeviceSet &devices, uint32_t mask)
{
	if (!mask)
		return "no device";
	std::string out;
	for (int d = 0; d < devices.size(); ++d) {
		if (mask & (1u << d)) {
			if (!out.empty())
				out += " or ";
			out += devices.label(d);
		}
	}
	return out;
}

std::string sourceLabel(int source)
{
	return "camera-" + std::to_string(source);
}

} // namespace

std::string Selection::value(const DeviceSet &devices) const
{
	switch (kind) {
	case Kind::Device:
		return devices[device].udid;
	case Kind::None:
		return "null";
	case Kind::Unset:
		break;
	}
	return "";
}

std::string Selection::label(const DeviceSet &devices) const
{
	switch (kind) {
	case Kind::Device:
		return devices.label(device);
	case Kind::None:
		return "null";
	case Kind::Unset:
		break;
	}
	return "\"\"";
}

Expectations::Expectations(const DeviceSet &devices, const Options &options, Ms lookupLag)
	: devices(devices),
	  grace(options.grace),
	  lookupLag(lookupLag),
	  deviceStates(static_cast<size_t>(devices.size()))
{
	const auto now = Clock::now();
	// Each history starts with one entry and the trimming loops leave at least one, so
	// recordLocked() can read allowedHistory.back() without a check.
	allowedHistory.emplace_back(now, 0);
	visibleHistory.emplace_back(now, 0);
}

void Expectations::sourceCreated(int source, Selection selection)
{
	const auto now = Clock::now();
	std::lock_guard lock(mutex);
	SourceState &s = sources[source];
	s.selection = selection;
	s.steadySince = now;
	// A "null" source starts with the devices that stood alone in the list at some time within the
	// last lookupLag, because the module may still be working from a list that old.
	s.candidates = selection.kind == Selection::Kind::None ? soleVisibleSince(now - lookupLag) : 0;
	recordLocked(now);
}

void Expectations::sourceDestroyed(int source)
{
	const auto now = Clock::now();
	std::lock_guard lock(mutex);
	sources.erase(source);
	// With the program source gone, recordLocked() below starts a mask of 0, while allowed() goes
	// on accepting the old device until the grace period has run out.
	if (programSource == source) {
		programSource.reset();
		programSince = now;
	}
	recordLocked(now);
}

void Expectations::selectionChanged(int source, Selection selection)
{
	const auto now = Clock::now();
	std::lock_guard lock(mutex);
	auto it = sources.find(source);
	if (it == sources.end())
		return;
	it->second.selection = selection;
	it->second.steadySince = now;
	// The candidates are computed afresh: what the source may have picked under its former
	// selection counts only through allowedHistory, during the grace period.
	it->second.candidates = selection.kind == Selection::Kind::None ? soleVisibleSince(now - lookupLag) : 0;
	recordLocked(now);
}

// Only the steady time moves. Selection and candidates stay as they were, so the allowed mask is
// the same and nothing needs recording.
void Expectations::sourceRestarted(int source)
{
	std::lock_guard lock(mutex);
	auto it = sources.find(source);
	if (it != sources.end())
		it->second.steadySince = Clock::now();
}

void Expectations::programChanged(std::optional<int> source)
{
	const auto now = Clock::now();
	std::lock_guard lock(mutex);
	// Without this return, naming the current program again would move programSince and put off
	// what expected() asks for.
	if (source == programSource)
		return;
	programSource = source;
	programSince = now;
	recordLocked(now);
}

void Expectations::visibleChanged(uint32_t mask)
{
	const auto now = Clock::now();
	std::lock_guard lock(mutex);
	for (int d = 0; d < devices.size(); ++d) {
		const uint32_t bit = 1u << d;
		// A newly listed device is quiet from now at the earliest; max() keeps a later time that
		// faultEnded() set for a hung lookup.
		if ((mask & bit) && !(visible & bit))
			deviceStates[static_cast<size_t>(d)].quietFrom =
				std::max(deviceStates[static_cast<size_t>(d)].quietFrom, now);
	}
	visible = mask;
	visibleHistory.emplace_back(now, mask);
	// The front entry goes once its successor is itself older than the cutoff, so the entry in
	// force at the cutoff stays. With a lookupLag of 30 s the cutoff lies 90 s back: of entries
	// from 100, 95 and 10 s ago, only the first is dropped.
	while (visibleHistory.size() > 1 && visibleHistory[1].first < now - lookupLag - std::chrono::seconds(60))
		visibleHistory.pop_front();
	// A source set to "null" picks the only device listed by itself.
	if (std::popcount(mask) == 1) {
		// Devices are only added here: the source may have kept an earlier pick, so the set starts
		// over only with a new selection.
		for (auto &[id, s] : sources)
			if (s.selection.kind == Selection::Kind::None)
				s.candidates |= mask;
	}
	recordLocked(now);
}

// Faults are counted, not flagged, because they overlap: a device that drips while usbmuxd is down
// has two and stays disturbed until both have ended.
void Expectations::faultBegan(int device)
{
	std::lock_guard lock(mutex);
	for (int d = 0; d < devices.size(); ++d)
		if (device < 0 || d == device)
			deviceStates[static_cast<size_t>(d)].faults++;
}

void Expectations::faultEnded(int device, Clock::time_point quietFrom)
{
	std::lock_guard lock(mutex);
	for (int d = 0; d < devices.size(); ++d) {
		if (device >= 0 && d != device)
			continue;
		DeviceState &s = deviceStates[static_cast<size_t>(d)];
		s.faults = std::max(0, s.faults - 1);
		// The later time wins: a stall that ends during a hung lookup must not bring the quiet
		// time forward.
		s.quietFrom = std::max(s.quietFrom, quietFrom);
	}
}

void Expectations::outOfStep(int device)
{
	std::lock_guard lock(mutex);
	deviceStates[static_cast<size_t>(device)].outOfStep++;
}

void Expectations::streamsClosed(int device)
{
	const auto now = Clock::now();
	std::lock_guard lock(mutex);
	DeviceState &s = deviceStates[static_cast<size_t>(device)];
	// One close clears the whole count, however often outOfStep() raised it, since the streams
	// that carried the bytes are gone.
	s.outOfStep = 0;
	s.quietFrom = std::max(s.quietFrom, now);
}

bool Expectations::outOfStepNow(int device) const
{
	std::lock_guard lock(mutex);
	return deviceStates[static_cast<size_t>(device)].outOfStep > 0;
}

// The devices that were the only one listed at some time from `from` on.
uint32_t Expectations::soleVisibleSince(Clock::time_point from) const
{
	uint32_t out = 0;
	for (size_t i = 0; i < visibleHistory.size(); ++i) {
		// An entry is in force until the next one starts; the last one still is. For 0x1 at 10 s,
		// 0x3 at 20 s and 0x2 at 40 s with `from` at 25 s, the first has ended and the second
		// lists two devices, so the result is 0x2.
		const bool endsBefore = i + 1 < visibleHistory.size() && visibleHistory[i + 1].first <= from;
		if (!endsBefore && std::popcount(visibleHistory[i].second) == 1)
			out |= visibleHistory[i].second;
	}
	return out;
}

// The caller holds the mutex. This is what the program may show, not what it must: a selected
// device stays allowed while it is unlisted or under a fault.
uint32_t Expectations::allowedMaskLocked() const
{
	if (!programSource)
		return 0;
	auto it = sources.find(*programSource);
	if (it == sources.end())
		return 0;
	const SourceState &s = it->second;
	switch (s.selection.kind) {
	case Selection::Kind::Device:
		return 1u << s.selection.device;
	case Selection::Kind::None:
		return s.candidates;
	case Selection::Kind::Unset:
		break;
	}
	return 0;
}

void Expectations::recordLocked(Clock::time_point now)
{
	const uint32_t mask = allowedMaskLocked();
	if (allowedHistory.back().second != mask)
		allowedHistory.emplace_back(now, mask);
	// The extra history lets allowed() be asked about a moment up to kHistoryKept ago and still
	// find the whole grace period before it.
	while (allowedHistory.size() > 1 && allowedHistory[1].first < now - grace - kHistoryKept)
		allowedHistory.pop_front();
}

bool Expectations::allowed(int device, Clock::time_point t, std::string *why) const
{
	std::lock_guard lock(mutex);
	const uint32_t bit = 1u << device;
	const auto from = t - grace;
	uint32_t seen = 0;
	for (size_t i = 0; i < allowedHistory.size(); ++i) {
		const auto start = allowedHistory[i].first;
		// Every mask in force between from and t counts. With a grace of 2 s and t at 10 s, masks
		// 0x1 from 0 s, 0x2 from 7 s and 0x4 from 9 s give 0x6: the first ended at 7 s, before the
		// window opened at 8 s.
		const bool endsBefore = i + 1 < allowedHistory.size() && allowedHistory[i + 1].first <= from;
		if (start <= t && !endsBefore)
			seen |= allowedHistory[i].second;
	}
	if (seen & bit)
		return true;
	if (why) {
		char text[96];
		snprintf(text, sizeof(text), "in the %.1f s before, the program allowed ", grace.count() / 1000.0);
		*why = text + maskLabel(devices, seen) + "; program now: ";
		if (!programSource) {
			*why += "none";
		} else {
			auto it = sources.find(*programSource);
			*why += sourceLabel(*programSource) + " selecting " +
				(it == sources.end() ? std::string("?") : it->second.selection.label(devices));
			if (it != sources.end() && it->second.selection.kind == Selection::Kind::None)
				*why += " (may pick " + maskLabel(devices, it->second.candidates) + " by itself)";
		}
	}
	return false;
}

std::optional<Expectations::Expectation> Expectations::expected() const
{
	std::lock_guard lock(mutex);
	if (!programSource)
		return std::nullopt;
	auto it = sources.find(*programSource);
	// A "null" source gets no expectation even when it has a single candidate: its own pick is
	// permitted, not required.
	if (it == sources.end() || it->second.selection.kind != Selection::Kind::Device)
		return std::nullopt;
	const int d = it->second.selection.device;
	const DeviceState &ds = deviceStates[static_cast<size_t>(d)];
	if (ds.faults > 0 || ds.outOfStep > 0 || !(visible & (1u << d)))
		return std::nullopt;
	// The latest of the three times counts, and it may lie in the future while a hung lookup runs
	// out, so callers have to compare it with the present.
	return Expectation{*programSource, d, std::max({programSince, it->second.steadySince, ds.quietFrom})};
}

std::string Expectations::program() const
{
	std::lock_guard lock(mutex);
	if (!programSource)
		return "none";
	auto it = sources.find(*programSource);
	return sourceLabel(*programSource) + " (" +
	       (it == sources.end() ? std::string("?") : it->second.selection.label(devices)) + ")";
}

std::string Expectations::liveness() const
{
	// expected() takes the mutex itself, and std::mutex is not recursive, so the lock below must
	// come after this call.
	const auto e = expected();
	if (e) {
		char text[64];
		const double steady = std::chrono::duration<double>(Clock::now() - e->since).count();
		snprintf(text, sizeof(text), steady >= 0 ? "%s expected, steady for %.1f s" : "%s expected in %.1f s",
			 devices.label(e->device).c_str(), std::abs(steady));
		return text;
	}
	std::lock_guard lock(mutex);
	if (!programSource)
		return "nothing expected: no program";
	auto it = sources.find(*programSource);
	if (it == sources.end() || it->second.selection.kind != Selection::Kind::Device)
		return "nothing expected: the program selects no device";
	const int d = it->second.selection.device;
	const DeviceState &ds = deviceStates[static_cast<size_t>(d)];
	return "nothing expected: " + devices.label(d) +
	       (ds.faults > 0      ? " under a fault"
		: ds.outOfStep > 0 ? " out of step"
				   : " not listed");
}

std::string Expectations::disturbances(int exclude) const
{
	const auto now = Clock::now();
	std::lock_guard lock(mutex);
	std::string out;
	for (int d = 0; d < devices.size(); ++d) {
		if (d == exclude)
			continue;
		const DeviceState &s = deviceStates[static_cast<size_t>(d)];
		const double settling = std::chrono::duration<double>(s.quietFrom - now).count();
		std::string what;
		// The first reason that applies is the one reported, so an unlisted device reads
		// "unlisted" even when a fault took it off the list.
		if (!(visible & (1u << d)))
			what = " unlisted";
		else if (s.faults > 0)
			what = " under a fault";
		else if (s.outOfStep > 0)
			what = " out of step";
		else if (settling > 0)
			what = " settling for " + std::to_string(static_cast<int>(settling + 0.5)) +
			       " s more (its name lookups get no answer)";
		if (!what.empty())
			out += (out.empty() ? "" : ", ") + devices.label(d) + what;
	}
	return out.empty() ? "none" : out;
}

} // namespace soak
