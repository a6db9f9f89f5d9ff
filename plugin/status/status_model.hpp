// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "portal/device_connection.hpp"
#include "status/device_labels.hpp"
#include "status/output_tap.hpp"

// What one camera source is doing, worded for the user: the facts that the
// parts already know go in, one state and its text come out.
namespace status {

using Clock = std::chrono::steady_clock;

// No data for this long on an open stream is a stall.
constexpr auto kStallAfter = std::chrono::seconds(2);

enum class State {
	Looking, // the first answer from usbmuxd has not come yet
	UsbmuxdUnreachable,
	NoDevice,    // nothing attached
	NotChosen,   // attached, but the selection is the empty default
	NoneChosen,  // attached, but "None" is chosen
	NotAttached, // the chosen device is not attached (or usbmuxd no longer knows it)
	// Attached, but its name cannot be read: the device has not been told to
	// trust this computer, and no stream is open.
	WaitingForTrust,
	Inactive, // the source is not active and disconnects while so
	Connecting,
	PortRefused,       // attached, the app does not answer on its port
	ClosedByDevice,    // the device closed the stream; reconnecting
	OutOfStep,         // the stream was out of step; reconnecting
	Stalled,           // the stream is open, no data for kStallAfter
	WaitingForPicture, // connected, no picture yet
	Streaming,
	SharedDevice, // another source takes the chosen device too
};

enum class Severity { Normal, Warning, Error };

// Why the selected device's stream last ended, or could not be opened.
enum class EndReason {
	None,
	Refused,        // usbmuxd_connect: connection refused (nothing listens on the port)
	NoDevice,       // usbmuxd_connect: no such device (it went away)
	ConnectFailed,  // usbmuxd_connect failed otherwise
	ClosedByDevice, // the open stream ended from the device's side
	OutOfStep,      // the framing found the stream out of step
};

// Why a stream that was open ended, as the log tells it.
enum class LossReason { ClosedByDevice, Detached, OutOfStep };

// The last stream of the chosen device that ended.
struct Loss {
	uint64_t serial = 0; // counts the losses; 0: none yet
	LossReason reason = LossReason::ClosedByDevice;
	Clock::time_point at;
	// The reason is final. A stream that ends from the device's side is told
	// apart from a device that was unplugged only once the device list or
	// the next connect attempt has said which it was.
	bool settled = true;
	bool hadPicture = false; // the stream showed a picture before it ended
};

// The facts, as a status round copies them.
struct Facts {
	std::optional<bool> usbmuxdReachable; // unknown until the first refresh
	std::vector<DeviceEntry> devices;     // attached, ascending UDID
	// Empty: "None". The empty string: the default, nothing chosen yet.
	std::optional<std::string> selection;
	std::optional<std::string> selectedName; // the chosen device's name when it was last seen
	// Every device seen, attached or not, with the name it last had: devices
	// of the same name are told apart among all of them.
	std::vector<DeviceEntry> known;
	uint64_t selectionSerial = 0;  // counts the changes of selection
	bool connectionAllowed = true; // the activity policy lets the device connect
	// Shown on some view (libobs's show), whether or not on the program:
	// in Studio Mode a source in the preview only is shown but not active.
	bool showing = false;
	// Another camera source that takes the chosen device too (its name).
	std::optional<std::string> sharedWith;
	// The chosen device was attached without a name so lately that its name
	// lookup may still answer: not yet taken for a device waiting for Trust.
	bool nameLookupPending = false;

	// The chosen device's connection.
	portal::DeviceConnection::State connection = portal::DeviceConnection::Disconnected;
	Clock::time_point connectionSince; // when `connection` took its value
	EndReason lastEnd = EndReason::None;
	Clock::time_point lastData; // the newest packet of this connection, or when it connected
	uint64_t connections = 0;   // streams opened since the selection was made
	Loss loss;

	// What the decoders handed to the host since the connection was made.
	std::optional<VideoFormat> picture;
	std::optional<AudioFormat> sound;
	std::optional<int> fps; // measured over the last seconds
};

// The state and what its text is made of.
struct Evaluation {
	State state = State::NoDevice;
	std::string device;     // how the chosen device is called (see deviceName), made safe to show
	std::string sharedWith; // SharedDevice: the other source's name
	std::optional<VideoFormat> picture;
	std::optional<AudioFormat> sound;
	std::optional<int> fps;
	// Inactive: the source is shown all the same (the preview of Studio Mode).
	bool showing = false;
	// Stalled: whole seconds since the last data came.
	int stalledSeconds = 0;

	bool operator==(const Evaluation &) const = default;
};

Evaluation evaluate(const Facts &facts, Clock::time_point now);

Severity severityOf(State state);
// A state that stays until something outside the plug-in changes; its log
// line is repeated only as a reminder.
bool isFailing(State state);

// The status line, in the module's locale.
std::string statusText(const Evaluation &evaluation);

// Pieces of the texts, in the module's locale.
std::string sampleRateText(uint32_t hz);  // "48 kHz", "44.1 kHz"
std::string channelsText(uint32_t count); // "mono", "stereo", "6 channels"

} // namespace status
