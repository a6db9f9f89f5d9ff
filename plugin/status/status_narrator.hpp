// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <optional>
#include <string>

#include "status/status_log.hpp"
#include "status/status_model.hpp"

namespace status {

// Tells the log what changed between two looks at a source's facts: the
// device chosen, connecting, connected, the first picture and sound with
// their formats, a stream lost and why, usbmuxd gone and back, and each
// state that needs the user. Only changes are posted; a failing state is
// handed to the limiter for its reminder. A connection that keeps ending
// before its first picture is told once, then only reminded of.
//
// One thread (the one that runs the status rounds).
class StatusNarrator {
public:
	explicit StatusNarrator(StatusLog &limiter);

	void narrate(const Facts &facts, const Evaluation &evaluation);

private:
	void post(std::string text);
	std::string entryLine(std::optional<State> previous, const Evaluation &e, const std::string &who) const;
	std::string failingLine(const Evaluation &e, const std::string &who) const;

	StatusLog &limiter;

	bool looked = false; // the fields below hold what the last look saw
	std::optional<bool> reachable;
	uint64_t selectionSerial = 0;
	uint64_t connections = 0;
	uint64_t lossSerial = 0;
	std::optional<VideoFormat> picture; // as last written, for this connection
	std::optional<AudioFormat> sound;
	std::optional<State> state;
	// The last stream ended before its first picture: further such ends of
	// the same kind, and the connections between them, are not told again.
	bool retrying = false;
	LossReason retryReason = LossReason::ClosedByDevice;
	bool connectedUntold = false;
};

// "640x360, I420, Rec. 709, partial range"
std::string describePicture(const VideoFormat &format);
// "48000 Hz, 2 channels"
std::string describeSound(const AudioFormat &format);

} // namespace status
