// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The device simulator and the devices' tone encoders in this process. The
// soak's choice with --simulator in-process, and what the simulator's own
// process runs. The calls may come from any thread; the tone encoders are
// used under a lock of their own.

#include "simulator_control.hpp"

#include "devicesim/tone_encoder.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace soak {

class InProcessSimulator final : public SimulatorControl {
public:
	explicit InProcessSimulator(const std::vector<devicesim::DeviceConfig> &devices);

	std::string usbmuxdAddress() const override;
	void detach(const std::string &udid) override;
	void reattach(const std::string &udid) override;
	void closeStreams(const std::string &udid, bool midPacket) override;
	void setStalled(const std::string &udid, bool stalled, bool catchUp) override;
	void setDrip(const std::string &udid, bool drip) override;
	void sendGarbage(const std::string &udid, size_t bytes) override;
	void sendHugeHeader(const std::string &udid) override;
	void sendRaw(const std::string &udid, std::vector<uint8_t> bytes) override;
	void setPortRefused(const std::string &udid, uint16_t port, bool refused) override;
	void setNameReply(const std::string &udid, devicesim::NameReply reply) override;
	void setUsbmuxdAvailable(bool available) override;
	size_t openSessions(const std::string &udid) override;
	std::vector<uint8_t> toneFrame(const std::string &udid) override;
	pid_t pid() const override { return 0; }
	double heapInUseMb() override { return 0; }

private:
	devicesim::Simulator sim;
	std::mutex toneMutex; // over the tone encoders
	std::map<std::string, std::unique_ptr<devicesim::ToneEncoder>> tones;
};

} // namespace soak
