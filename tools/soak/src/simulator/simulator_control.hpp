// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// What the soak does to the simulated devices: the device simulator's fault
// controls, plus the tone encoders that make the audio payloads it injects.
// Two ways to run them: in a process of their own (SimulatorProcess, the
// default: their encoders and records then weigh on that process, not on the
// one hosting OBS, as a phone's encoder does not live in OBS's process), or
// in the soak's own process (InProcessSimulator). The devices are attached
// when the simulator starts and stay known to it for the whole run.

#include "devicesim/simulator.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace soak {

class SimulatorControl {
public:
	virtual ~SimulatorControl() = default;

	// "UNIX:/path" for USBMUXD_SOCKET_ADDRESS.
	virtual std::string usbmuxdAddress() const = 0;

	virtual void detach(const std::string &udid) = 0;
	virtual void reattach(const std::string &udid) = 0;
	virtual void closeStreams(const std::string &udid, bool midPacket) = 0;
	virtual void setStalled(const std::string &udid, bool stalled, bool catchUp = false) = 0;
	virtual void setDrip(const std::string &udid, bool drip) = 0;
	virtual void sendGarbage(const std::string &udid, size_t bytes) = 0;
	virtual void sendHugeHeader(const std::string &udid) = 0;
	virtual void sendRaw(const std::string &udid, std::vector<uint8_t> bytes) = 0;
	virtual void setPortRefused(const std::string &udid, uint16_t port, bool refused) = 0;
	virtual void setNameReply(const std::string &udid, devicesim::NameReply reply) = 0;
	virtual void setUsbmuxdAvailable(bool available) = 0;
	virtual size_t openSessions(const std::string &udid) = 0;
	// The next ADTS frame of the device's own tone (its first frames, the
	// encoder's priming, are skipped); empty on failure.
	virtual std::vector<uint8_t> toneFrame(const std::string &udid) = 0;

	// The process the simulator runs in: 0 when it is the soak's own.
	virtual pid_t pid() const = 0;
	// glibc's heap in use in the simulator's process, MB (0 when unknown).
	virtual double heapInUseMb() = 0;
};

} // namespace soak
