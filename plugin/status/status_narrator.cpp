// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/status_narrator.hpp"

#include <utility>

#include "status/shown_text.hpp"

#include <media-io/audio-io.h>
#include <media-io/video-io.h>

namespace status {

namespace {

// The port the companion app listens on.
constexpr int kAppPort = 2345;

// The chosen device as the log names it, made safe to log: "name (UDID)",
// or the UDID alone.
std::string who(const Facts &facts)
{
	if (!facts.selection)
		return {};
	const std::string udid = shownUdid(*facts.selection);
	if (!facts.selectedName || *facts.selectedName == *facts.selection)
		return udid;
	const std::string name = shownName(*facts.selectedName);
	if (!isUsableName(name))
		return udid;
	return name + " (" + udid + ")";
}

const char *lossText(LossReason reason)
{
	switch (reason) {
	case LossReason::ClosedByDevice:
		return "the device closed it";
	case LossReason::Detached:
		return "the device was detached";
	case LossReason::OutOfStep:
		return "out of step";
	}
	return "";
}

// An empty optional equals no state, so before the first narrated round this is false.
bool connectedFamily(std::optional<State> state)
{
	return state == State::WaitingForPicture || state == State::Streaming;
}

} // namespace

std::string describePicture(const VideoFormat &format)
{
	std::string text = std::to_string(format.width) + "x" + std::to_string(format.height) + ", " +
			   get_video_format_name(format.format);
	if (format_is_yuv(format.format)) {
		text += ", ";
		// The default is worded apart, so that the log does not pass off an unstated colour space
		// as a known one.
		text += format.colourSpace == VIDEO_CS_DEFAULT ? "unknown colour space"
							       : get_video_colorspace_name(format.colourSpace);
		// Resolving first turns a default range into the one OBS assumes for the format, which for
		// YUV is partial.
		text += resolve_video_range(format.format, format.range) == VIDEO_RANGE_FULL ? ", full range"
											     : ", partial range";
	}
	return text;
}

std::string describeSound(const AudioFormat &format)
{
	return std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channels) +
	       (format.channels == 1 ? " channel" : " channels");
}

StatusNarrator::StatusNarrator(StatusLog &limiter_) : limiter(limiter_) {}

void StatusNarrator::post(std::string text)
{
	limiter.post(std::move(text));
}

void StatusNarrator::narrate(const Facts &facts, const Evaluation &e)
{
	const std::string name = who(facts);

	if (facts.usbmuxdReachable && facts.usbmuxdReachable != reachable) {
		if (!*facts.usbmuxdReachable)
			post("usbmuxd cannot be reached: no iPhone or iPad can be found until it runs");
		else if (reachable == false)
			post("usbmuxd can be reached again");
		reachable = facts.usbmuxdReachable;
	}

	if (!looked || facts.selectionSerial != selectionSerial) {
		if (facts.selection && !facts.selection->empty())
			post("device chosen: " + name);
		selectionSerial = facts.selectionSerial;
		// The streams of this selection are counted from 0; those of an
		// earlier one are not told.
		connections = 0;
		lossSerial = 0;
		picture.reset();
		sound.reset();
		retrying = false;
		connectedUntold = false;
	}
	looked = true;

	// While another source takes the device, its streams come and go
	// with the other's: that is told once, as the state, and not stream by
	// stream.
	const bool shared = e.state == State::SharedDevice;

	if (facts.loss.serial != lossSerial && facts.loss.settled) {
		lossSerial = facts.loss.serial;
		const bool again = retrying && !facts.loss.hadPicture && facts.loss.reason == retryReason;
		if (!again && !shared)
			post(std::string("stream lost: ") + lossText(facts.loss.reason));
		retrying = !facts.loss.hadPicture;
		retryReason = facts.loss.reason;
	}

	bool connectingTold = false;
	if (facts.connections != connections) {
		connections = facts.connections;
		picture.reset();
		sound.reset();
		// While streams keep ending before a picture, a connection is told
		// only once it shows one; while the device is shared, not at all.
		if (retrying && !shared) {
			connectedUntold = true;
		} else if (!shared) {
			// Connected between two looks (a loaded machine makes them
			// late): the attempt is told all the same.
			if (state != State::Connecting && state != State::PortRefused) {
				post("connecting to " + name);
				connectingTold = true;
			}
			post("connected");
		}
	}

	if (facts.picture && facts.picture != picture && !shared) {
		if (connectedUntold) {
			post("connected");
			connectedUntold = false;
		}
		retrying = false;
		post((picture ? "picture now: " : "first picture: ") + describePicture(*facts.picture));
		picture = facts.picture;
	}
	if (facts.sound && facts.sound != sound && !shared) {
		post((sound ? "sound now: " : "first sound: ") + describeSound(*facts.sound));
		sound = facts.sound;
	}

	if (e.state != state) {
		std::string line = entryLine(state, e, name);
		if (!line.empty() && !(e.state == State::Connecting && connectingTold))
			post(std::move(line));
		state = e.state;
	}

	if (isFailing(e.state))
		limiter.setFailing(failingLine(e, name));
	else if (retrying)
		limiter.setFailing(retryReason == LossReason::OutOfStep
					   ? "the stream from " + name + " goes out of step before any picture"
					   : "the stream from " + name + " ends before any picture");
	else
		limiter.setFailing({});
}

std::string StatusNarrator::entryLine(std::optional<State> previous, const Evaluation &e, const std::string &name) const
{
	switch (e.state) {
	case State::NoDevice:
		return "no iPhone or iPad attached: plug one in, unlock it and answer \"Trust\"";
	case State::NotChosen:
		return "no device chosen yet: pick one in the source's properties";
	case State::NoneChosen:
		return "\"None\" chosen: no device is connected";
	case State::NotAttached:
		return name + " is not attached";
	case State::WaitingForTrust:
		return name + " is attached, but its name cannot be read: it waits for \"Trust\" to be answered on it";
	case State::Inactive:
		return "not connected while the source is not active";
	case State::Connecting:
		return retrying ? std::string() : "connecting to " + name;
	case State::PortRefused:
		return name + " is attached, but its app is not answering on port " + std::to_string(kAppPort);
	case State::Stalled:
		return connectedFamily(previous) ? "stream lost: stalled, no data for 2 s"
						 : "no data from " + name + " for 2 s (stalled)";
	case State::Streaming:
		return previous == State::Stalled ? "stream resumed" : std::string();
	case State::SharedDevice:
		return name + " is also shown by '" + e.sharedWith + "'";
	case State::Looking:            // nothing known yet
	case State::UsbmuxdUnreachable: // told with usbmuxd above
	case State::ClosedByDevice:     // told as the stream's loss
	case State::OutOfStep:
	case State::WaitingForPicture: // told as connected
		break;
	}
	return {};
}

// Unreachable needs its own words because entryLine returns nothing for it, and Stalled because a
// later reminder should not claim "2 s". The other failing states read the same whatever came
// before, so passing the current state as the previous one does no harm.
std::string StatusNarrator::failingLine(const Evaluation &e, const std::string &name) const
{
	switch (e.state) {
	case State::UsbmuxdUnreachable:
		return "usbmuxd cannot be reached";
	case State::Stalled:
		return "no data from " + name + " (stalled)";
	default:
		return entryLine(e.state, e, name);
	}
}

} // namespace status
