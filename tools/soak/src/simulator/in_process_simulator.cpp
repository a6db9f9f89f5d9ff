// SPDX-License-Identifier: GPL-2.0-or-later
#include "in_process_simulator.hpp"

namespace soak {

namespace {

// The AAC encoder's first frames carry its priming; later ones the tone.
constexpr int kPrimingFrames = 4;

} // namespace

// Gives each device a tone encoder made from its stream's tone, sample rate and channels, runs it
// past its priming, then attaches the device to the simulator. toneMutex is not taken, as no other
// thread can have the object yet.
InProcessSimulator::InProcessSimulator(const std::vector<devicesim::DeviceConfig> &devices)
{
	for (const devicesim::DeviceConfig &device : devices) {
		auto tone = std::make_unique<devicesim::ToneEncoder>(device.stream.toneHz, device.stream.sampleRate,
								     device.stream.channels);
		// Four frames are made and dropped, so the first one toneFrame hands out is the encoder's
		// fifth.
		for (int i = 0; i < kPrimingFrames; ++i)
			tone->next();
		// A udid listed twice keeps only the later encoder: the assignment replaces the earlier
		// one.
		tones[device.udid] = std::move(tone);
		sim.attach(device);
	}
}

std::string InProcessSimulator::usbmuxdAddress() const
{
	return sim.usbmuxdAddress();
}

void InProcessSimulator::detach(const std::string &udid)
{
	sim.detach(udid);
}

void InProcessSimulator::reattach(const std::string &udid)
{
	sim.reattach(udid);
}

void InProcessSimulator::closeStreams(const std::string &udid, bool midPacket)
{
	sim.closeStreams(udid, midPacket);
}

void InProcessSimulator::setStalled(const std::string &udid, bool stalled, bool catchUp)
{
	sim.setStalled(udid, stalled, catchUp);
}

void InProcessSimulator::setDrip(const std::string &udid, bool drip)
{
	sim.setDrip(udid, drip);
}

void InProcessSimulator::sendGarbage(const std::string &udid, size_t bytes)
{
	sim.sendGarbage(udid, bytes);
}

void InProcessSimulator::sendHugeHeader(const std::string &udid)
{
	sim.sendHugeHeader(udid);
}

void InProcessSimulator::sendRaw(const std::string &udid, std::vector<uint8_t> bytes)
{
	sim.sendRaw(udid, std::move(bytes));
}

void InProcessSimulator::setPortRefused(const std::string &udid, uint16_t port, bool refused)
{
	sim.setPortRefused(udid, port, refused);
}

void InProcessSimulator::setNameReply(const std::string &udid, devicesim::NameReply reply)
{
	sim.setNameReply(udid, reply);
}

void InProcessSimulator::setUsbmuxdAvailable(bool available)
{
	sim.setUsbmuxdAvailable(available);
}

size_t InProcessSimulator::openSessions(const std::string &udid)
{
	return sim.openSessions(udid);
}

// Each call moves the device's encoder on by one frame, so the lock covers next() as well as the
// lookup.
std::vector<uint8_t> InProcessSimulator::toneFrame(const std::string &udid)
{
	std::lock_guard lock(toneMutex);
	// find rather than operator[], which would insert a null encoder for an unknown udid; such a
	// udid gets an empty frame.
	const auto it = tones.find(udid);
	return it == tones.end() ? std::vector<uint8_t>{} : it->second->next();
}

} // namespace soak
