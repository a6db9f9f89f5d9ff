// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/status_model.hpp"

#include <algorithm>
#include <cstdio>

#include "status/text_format.hpp"

namespace status {

namespace {

using Connection = portal::DeviceConnection;

// The state of an attached, chosen device that may connect; for a stall,
// since when nothing has come in *quietSince.
State connectionState(const Facts &facts, Clock::time_point now, Clock::time_point *quietSince)
{
	switch (facts.connection) {
	case Connection::Connected:
		if (facts.lastEnd == EndReason::OutOfStep)
			return State::OutOfStep;
		*quietSince = std::max(facts.lastData, facts.connectionSince);
		if (now - *quietSince >= kStallAfter)
			return State::Stalled;
		return facts.picture ? State::Streaming : State::WaitingForPicture;
	case Connection::Connecting:
		// An attempt that stays this long has an open stream on which
		// nothing comes, unless the attempts are being refused.
		*quietSince = facts.connectionSince;
		if (now - facts.connectionSince >= kStallAfter && facts.lastEnd != EndReason::Refused)
			return State::Stalled;
		break;
	default:
		break;
	}
	switch (facts.lastEnd) {
	case EndReason::Refused:
		return State::PortRefused;
	case EndReason::NoDevice:
		// usbmuxd no longer knows it; the device list follows at its next poll.
		return State::NotAttached;
	case EndReason::ClosedByDevice:
		return State::ClosedByDevice;
	case EndReason::OutOfStep:
		return State::OutOfStep;
	default:
		return State::Connecting;
	}
}

// The chosen device as listed, else as last seen, else by its UDID alone.
DeviceEntry chosenEntry(const Facts &facts)
{
	for (const DeviceEntry &device : facts.devices) {
		if (device.uuid == *facts.selection)
			return device;
	}
	if (facts.selectedName)
		return {*facts.selection, *facts.selectedName};
	return {*facts.selection, *facts.selection, false};
}

// The chosen device called as the list calls it, among the devices listed
// and those seen before.
std::string chosenDeviceName(const DeviceEntry &chosen, const Facts &facts)
{
	std::vector<DeviceEntry> others = facts.devices;
	others.insert(others.end(), facts.known.begin(), facts.known.end());
	return deviceName(chosen, others, LabelPatterns::local());
}

bool attached(const Facts &facts, const std::string &udid)
{
	return std::any_of(facts.devices.begin(), facts.devices.end(),
			   [&](const DeviceEntry &device) { return device.uuid == udid; });
}

} // namespace

Evaluation evaluate(const Facts &facts, Clock::time_point now)
{
	Evaluation result;
	if (!facts.usbmuxdReachable) {
		result.state = State::Looking;
		return result;
	}
	if (facts.usbmuxdReachable == false) {
		result.state = State::UsbmuxdUnreachable;
		return result;
	}
	if (!facts.selection || facts.selection->empty()) {
		if (facts.devices.empty())
			result.state = State::NoDevice;
		else
			result.state = facts.selection ? State::NotChosen : State::NoneChosen;
		return result;
	}

	const DeviceEntry chosen = chosenEntry(facts);
	result.device = chosenDeviceName(chosen, facts);
	if (!attached(facts, *facts.selection)) {
		result.state = State::NotAttached;
		return result;
	}
	if (!facts.connectionAllowed) {
		result.state = State::Inactive;
		result.showing = facts.showing;
		return result;
	}
	// Whatever the stream does, the other source's stream has its part in
	// it: an app that serves one stream at a time drops one for the other.
	if (facts.sharedWith) {
		result.state = State::SharedDevice;
		result.sharedWith = *facts.sharedWith;
		return result;
	}
	Clock::time_point quietSince = now;
	result.state = connectionState(facts, now, &quietSince);
	if (result.state == State::Stalled)
		result.stalledSeconds =
			static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - quietSince).count());
	// A device that streams without a name is shown; one that does not,
	// once its name lookup has had its time, is most likely waiting for the
	// user to trust this computer on it.
	if (!chosen.named && !facts.nameLookupPending && result.state != State::Streaming &&
	    result.state != State::WaitingForPicture)
		result.state = State::WaitingForTrust;
	if (result.state == State::Streaming) {
		result.picture = facts.picture;
		result.sound = facts.sound;
		result.fps = facts.fps;
	}
	return result;
}

Severity severityOf(State state)
{
	switch (state) {
	case State::UsbmuxdUnreachable:
		return Severity::Error;
	case State::NoDevice:
	case State::NotChosen:
	case State::NoneChosen:
	case State::NotAttached:
	case State::WaitingForTrust:
	case State::PortRefused:
	case State::ClosedByDevice:
	case State::OutOfStep:
	case State::Stalled:
	case State::SharedDevice:
		return Severity::Warning;
	case State::Looking:
	case State::Inactive:
	case State::Connecting:
	case State::WaitingForPicture:
	case State::Streaming:
		break;
	}
	return Severity::Normal;
}

bool isFailing(State state)
{
	switch (state) {
	case State::UsbmuxdUnreachable:
	case State::NotAttached:
	case State::WaitingForTrust:
	case State::PortRefused:
	case State::Stalled:
	case State::SharedDevice:
		return true;
	default:
		return false;
	}
}

std::string sampleRateText(uint32_t hz)
{
	// Whole kilohertz where it is exact, else up to two decimals: 44.1, 22.05.
	char number[32];
	snprintf(number, sizeof(number), "%.2f", hz / 1000.0);
	std::string digits = number;
	// Stops at the decimal point, so zeros of the whole part survive: 44100 gives "44.10", then
	// "44.1"; 100000 gives "100.00", "100." and at last "100".
	while (!digits.empty() && digits.back() == '0')
		digits.pop_back();
	if (!digits.empty() && digits.back() == '.')
		digits.pop_back();
	return localText("OBSLumavey.Status.Kilohertz", {digits});
}

std::string channelsText(uint32_t count)
{
	if (count == 1)
		return localText("OBSLumavey.Status.Mono");
	if (count == 2)
		return localText("OBSLumavey.Status.Stereo");
	return localText("OBSLumavey.Status.Channels", {std::to_string(count)});
}

std::string statusText(const Evaluation &e)
{
	switch (e.state) {
	case State::Looking:
		return localText("OBSLumavey.Status.Looking");
	case State::UsbmuxdUnreachable:
		return localText("OBSLumavey.Status.UsbmuxdUnreachable");
	case State::NoDevice:
		return localText("OBSLumavey.Status.NoDevice");
	case State::NotChosen:
		return localText("OBSLumavey.Status.NotChosen");
	case State::NoneChosen:
		return localText("OBSLumavey.Status.NoneChosen");
	case State::NotAttached:
		return localText("OBSLumavey.Status.NotAttached", {e.device});
	case State::WaitingForTrust:
		return localText("OBSLumavey.Status.WaitingForTrust", {e.device});
	case State::Inactive:
		// Shown where it does not count as active (Studio Mode's
		// preview): showing it is not what connects it.
		return localText(e.showing ? "OBSLumavey.Status.InactiveShown" : "OBSLumavey.Status.Inactive");
	case State::Connecting:
		return localText("OBSLumavey.Status.Connecting", {e.device});
	case State::PortRefused:
		return localText("OBSLumavey.Status.PortRefused", {e.device});
	case State::ClosedByDevice:
		return localText("OBSLumavey.Status.ClosedByDevice", {e.device});
	case State::OutOfStep:
		return localText("OBSLumavey.Status.OutOfStep", {e.device});
	case State::Stalled:
		return localText("OBSLumavey.Status.Stalled", {e.device, std::to_string(e.stalledSeconds)});
	case State::WaitingForPicture:
		return localText("OBSLumavey.Status.WaitingForPicture", {e.device});
	case State::SharedDevice:
		return localText("OBSLumavey.Status.SharedDevice", {e.device, e.sharedWith});
	case State::Streaming:
		break;
	}

	std::string picture;
	if (e.picture) {
		const std::string width = std::to_string(e.picture->width);
		const std::string height = std::to_string(e.picture->height);
		picture = e.fps ? localText("OBSLumavey.Status.Picture", {width, height, std::to_string(*e.fps)})
				: localText("OBSLumavey.Status.PictureMeasuring", {width, height});
	}
	const std::string sound = e.sound ? localText("OBSLumavey.Status.Audio", {sampleRateText(e.sound->sampleRate),
										  channelsText(e.sound->channels)})
					  : localText("OBSLumavey.Status.NoAudio");
	return localText("OBSLumavey.Status.Streaming", {picture, sound});
}

} // namespace status
