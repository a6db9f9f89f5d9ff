// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The device simulator: stands in for the usbmuxd daemon (on a unix socket),
// for each attached device's lockdown service (device port 62078) and for the
// companion app (device port 2345). Used in-process by tests, and by the
// `devicesim` program.
//
// Point the real libusbmuxd / libimobiledevice at it with
//   setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);

#include "devicesim/test_pattern.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devicesim {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kLockdownPort = 62078;
constexpr uint16_t kAppPort = 2345;

enum class ConnectionType { Usb, Network };

// What the companion app streams on port 2345.
struct StreamConfig {
	enum class Video { TestPattern, File, None };
	enum class Audio { Tone, File, None };

	Video video = Video::TestPattern;
	Audio audio = Audio::Tone;
	int width = 1280;
	int height = 720;
	int fps = 30;
	int bitrateKbps = 4000;
	int keyframeInterval = 30; // frames between keyframes (parameter sets repeat before each)
	// What the generated picture shows below its frame number.
	PatternStyle pattern = PatternStyle::Card;
	double toneHz = 1000.0;
	// The tone as sync marks: a 50 ms burst starting at every whole second
	// of stream time (sample k * sampleRate), silence in between; picture
	// k * fps is the one due at the same moment.
	bool toneMarks = false;
	// 1..15: the test picture tells which device it comes from. Its number
	// is then (pictureMark << 12) | (n % 4096) for frame n; tags and
	// sentFrames keep n itself.
	uint32_t pictureMark = 0;
	int sampleRate = 48000;
	int channels = 2;
	// Given files: an H.264 Annex B elementary stream (one access unit per
	// packet is cut from it) and an ADTS AAC stream (one frame per packet).
	std::string videoFile;
	std::string audioFile;
	bool realtime = true; // paced at the frame rate; false: as fast as possible
	bool loop = true;     // files and generated material repeat for ever
	// The device's clock against the host's: every due time is stretched by
	// this factor (1.001 sends 0.1 % slower than fps and the sample rate say).
	double paceScale = 1.0;
};

// How the lockdown service writes its answers.
enum class PlistFormat { Xml, Binary };

struct DeviceConfig {
	// Up to 43 bytes, any but NUL: usbmuxd's record carries them as they are.
	std::string udid;
	// Any bytes, NUL and bytes that are not UTF-8 included: the lockdown
	// answer carries them as they are (in XML with only "&", "<" and ">"
	// escaped).
	std::string name = "Simulated iPhone";
	PlistFormat nameFormat = PlistFormat::Xml;
	uint32_t productId = 0x12a8;
	ConnectionType connection = ConnectionType::Usb;
	std::optional<uint32_t> handle; // assigned by the simulator when empty
	StreamConfig stream;
};

// How the lockdown service answers GetValue DeviceName.
enum class NameReply { Name, Error, NoReply };

// A request that a client made, in arrival order.
struct Request {
	Clock::time_point time;
	std::string messageType; // "ListDevices", "Connect", "Listen", "ReadBUID", "ReadPairRecord", "GetValue"
	uint32_t handle = 0;     // Connect: the DeviceID asked for
	uint16_t port = 0;       // Connect: device port in host byte order (2345, 62078)
	int result = 0;          // Connect: the Result number answered (0 = connected)
	bool answered = true;    // false: taken while usbmuxd was hung, never answered
	std::string udid;        // the device's UDID when the request names a known device
	std::string key;         // GetValue: the key asked for ("DeviceName", ...)
};

// One stream connection to the companion app (port 2345).
struct StreamSession {
	std::string udid;
	Clock::time_point opened;
	std::optional<Clock::time_point> closed; // set when either side closed it
	bool closedByPeer = false;               // the client closed it (not the simulator)
	uint64_t bytesSent = 0;
	uint64_t videoPackets = 0;
	uint64_t audioPackets = 0;
	uint64_t stormPackets = 0; // of the storms (setStorm), all types
};

// Tiny packets that a broken or hostile app sends between its stream's own:
// perSecond packets a second of the given type, each with a payload of
// payloadBytes zero bytes (no start code, no ADTS header: neither a picture
// nor an AAC frame), tags counting from 0. They go out at the stream's
// packet boundaries in bursts intervalMs apart (perSecond * intervalMs / 1000
// packets each); a stream thread kept from running longer than 20 ms (or two
// intervals) skips what fell due before (StreamSession::stormPackets counts
// what went out).
struct Storm {
	uint32_t type = 101;
	uint32_t perSecond = 0; // 0: none
	uint32_t payloadBytes = 1;
	uint32_t intervalMs = 1; // 1..1000
};

// One video frame written to a stream: its number (as drawn into the test
// picture) and when its packet's first byte was written.
struct SentFrame {
	uint32_t frameNumber;
	Clock::time_point sent;
};

// One audio packet written to a stream: when it fell due by the stream's
// clock, and when its first byte was written (late when the session's
// thread was busy, with a picture's encoding for example).
struct SentAudio {
	Clock::time_point due;
	Clock::time_point sent;
};

class Simulator {
public:
	// socketPath empty: a fresh path in a temporary folder.
	explicit Simulator(std::string socketPath = {});
	~Simulator(); // stops every thread and removes the socket
	Simulator(const Simulator &) = delete;
	Simulator &operator=(const Simulator &) = delete;

	const std::string &socketPath() const;
	std::string usbmuxdAddress() const; // "UNIX:" + socketPath()

	// Devices. attach returns the handle; Listen subscribers get Attached/Detached.
	uint32_t attach(DeviceConfig device);
	void detach(const std::string &udid);
	// Detach (when attached) and attach again under a new handle; a detached device comes back
	// too. 0 for a UDID never attached.
	uint32_t reattach(const std::string &udid);
	std::vector<std::string> attachedUdids() const; // in attach order, as ListDevices lists them

	// usbmuxd as a whole: unavailable makes ListDevices answer an error (the list call fails).
	void setUsbmuxdAvailable(bool available);
	// usbmuxd accepting but never answering: every request is read and recorded (answered
	// false), and the client waits for its own time-out (libusbmuxd: 5 s for Connect, 10 s for
	// a device list). Lifting it closes the connections held meanwhile, so their calls fail at
	// once; so does the destructor.
	void setUsbmuxdHung(bool hung);
	// A daemon that exits and is started again: stop removes the socket and drops every
	// connection (Listen subscribers, app streams, requests in progress); start listens on the
	// same path again, with the attached devices under new handles. Both return once in effect.
	void stopUsbmuxd();
	void startUsbmuxd();
	bool usbmuxdRunning() const;

	// Per-device faults.
	void setPortRefused(const std::string &udid, uint16_t port, bool refused); // Connect answers Result 3
	void setNameReply(const std::string &udid, NameReply reply);
	void setStreamConfig(const std::string &udid, StreamConfig stream); // for streams opened later
	// An app that serves one stream at a time: a new stream makes it drop the one it was
	// serving (closed at a packet boundary), as a second client of the same phone finds.
	void setOneStreamAtATime(const std::string &udid, bool one);

	// Faults on the device's open app streams (and on streams opened later while set). The one-shot
	// injections (garbage, huge header, raw bytes) go to every open stream of the device, or to the
	// next one opened when none is open.

	// Closes the open ones now; midPacket: after the header and half the payload of the next packet
	// (a stalled stream closes where it stands).
	void closeStreams(const std::string &udid, bool midPacket = true);
	// Send no material (injected bytes still go out). catchUp: a hiccup; the
	// material that falls due meanwhile is made on time and held back, and
	// goes out at once afterwards (keep it under a second: a stream more than
	// a second behind starts its clock again).
	void setStalled(const std::string &udid, bool stalled, bool catchUp = false);
	void setDrip(const std::string &udid, bool drip);        // 1-byte writes
	void sendGarbage(const std::string &udid, size_t bytes); // makeGarbage(bytes), once, at a packet boundary
	void sendHugeHeader(const std::string &udid);            // a header with payload size 0xFFFFFFFF
	void sendRaw(const std::string &udid, std::vector<uint8_t> bytes); // arbitrary bytes at a packet boundary
	// Starts (perSecond > 0) or ends the storm of storm.type on the device's
	// open streams and on those opened later; one storm a type, video and
	// audio may rage together. Not sent while the stream is stalled.
	void setStorm(const std::string &udid, Storm storm);

	// Records.
	std::vector<Request> requests() const;
	size_t countRequests(const std::string &messageType, uint16_t port = 0) const;
	// GetValue requests for one key: a lockdown client may ask for others of
	// its own (libimobiledevice 1.4's lockdownd_client_new asks ProductVersion
	// and DeviceClass).
	size_t countValueRequests(const std::string &key) const;
	std::vector<StreamSession> sessions(const std::string &udid = {}) const;
	size_t openSessions(const std::string &udid = {}) const;
	std::vector<SentFrame> sentFrames(const std::string &udid) const;
	std::vector<SentAudio> sentAudio(const std::string &udid) const;
	void clearRecords();

	// Waits until pred (called with the records locked out) holds, or the time-out passes.
	bool waitFor(const std::function<bool(const Simulator &)> &pred, std::chrono::milliseconds timeout) const;

private:
	struct Impl;
	std::unique_ptr<Impl> impl;
};

} // namespace devicesim
