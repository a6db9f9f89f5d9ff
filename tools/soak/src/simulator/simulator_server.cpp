// SPDX-License-Identifier: GPL-2.0-or-later
#include "simulator_server.hpp"

#include "rss_sampler.hpp"
#include "simulator_method.hpp"

#include <cmath>
#include <cstdio>

namespace soak {

// Answers requests over one RPC channel by driving the simulator it owns. The run loop first sends
// a greeting, a byte 1 and the usbmuxd address, then takes turns: receive one request, pass it to
// handle, send the reply. The handler reads a method byte and that method's arguments in a fixed
// order, makes one call and returns a reply that starts with 1, followed by a result where the
// method has one. A request that does not decode gets the single byte 0 and ends the loop with 1.
SimulatorServer::SimulatorServer(RpcChannel channel, const std::vector<devicesim::DeviceConfig> &devices)
	: channel(std::move(channel)), sim(devices)
{
}

int SimulatorServer::run()
{
	if (!channel.send(RpcWriter().u8(1).str(sim.usbmuxdAddress()).take(), std::nullopt))
		return 0; // the soak went before the devices were up
	for (;;) {
		const auto request = channel.receive(std::nullopt);
		if (!request)
			return 0;
		const auto reply = handle(*request);
		if (!reply) {
			fprintf(stderr, "soak simulator: a request it could not read (%zu bytes)\n", request->size());
			channel.send(RpcWriter().u8(0).take(), std::nullopt);
			return 1;
		}
		if (!channel.send(*reply, std::nullopt))
			return 0;
	}
}

// Every case reads and checks all its arguments before it acts, so a rejected request leaves the
// simulator as it was. The done check also rejects a request with bytes left over.
std::optional<std::vector<uint8_t>> SimulatorServer::handle(const std::vector<uint8_t> &request)
{
	RpcReader in(request);
	uint8_t method = 0;
	if (!in.u8(method))
		return std::nullopt;
	RpcWriter out;
	out.u8(1);
	std::string udid;
	uint8_t a = 0, b = 0;
	uint32_t n32 = 0;
	uint64_t n64 = 0;
	std::vector<uint8_t> bytes;
	switch (static_cast<SimulatorMethod>(method)) {
	case SimulatorMethod::Detach:
		if (!in.str(udid) || !in.done())
			return std::nullopt;
		sim.detach(udid);
		break;
	case SimulatorMethod::Reattach:
		if (!in.str(udid) || !in.done())
			return std::nullopt;
		sim.reattach(udid);
		break;
	case SimulatorMethod::CloseStreams:
		if (!in.str(udid) || !in.u8(a) || !in.done())
			return std::nullopt;
		sim.closeStreams(udid, a != 0);
		break;
	case SimulatorMethod::SetStalled:
		if (!in.str(udid) || !in.u8(a) || !in.u8(b) || !in.done())
			return std::nullopt;
		sim.setStalled(udid, a != 0, b != 0);
		break;
	case SimulatorMethod::SetDrip:
		if (!in.str(udid) || !in.u8(a) || !in.done())
			return std::nullopt;
		sim.setDrip(udid, a != 0);
		break;
	case SimulatorMethod::SendGarbage:
		if (!in.str(udid) || !in.u64(n64) || !in.done())
			return std::nullopt;
		sim.sendGarbage(udid, static_cast<size_t>(n64));
		break;
	case SimulatorMethod::SendHugeHeader:
		if (!in.str(udid) || !in.done())
			return std::nullopt;
		sim.sendHugeHeader(udid);
		break;
	case SimulatorMethod::SendRaw:
		if (!in.str(udid) || !in.bytes(bytes) || !in.done())
			return std::nullopt;
		sim.sendRaw(udid, std::move(bytes));
		break;
	case SimulatorMethod::SetPortRefused:
		// The port travels as 32 bits and is narrowed below. Without the bound, 65536 would turn
		// into port 0.
		if (!in.str(udid) || !in.u32(n32) || !in.u8(a) || !in.done() || n32 > 0xffff)
			return std::nullopt;
		sim.setPortRefused(udid, static_cast<uint16_t>(n32), a != 0);
		break;
	case SimulatorMethod::SetNameReply:
		// The range check comes before the cast, so a value above NoReply never reaches the
		// simulator as an enumerator.
		if (!in.str(udid) || !in.u8(a) || !in.done() || a > static_cast<uint8_t>(devicesim::NameReply::NoReply))
			return std::nullopt;
		sim.setNameReply(udid, static_cast<devicesim::NameReply>(a));
		break;
	case SimulatorMethod::SetUsbmuxdAvailable:
		if (!in.u8(a) || !in.done())
			return std::nullopt;
		sim.setUsbmuxdAvailable(a != 0);
		break;
	case SimulatorMethod::OpenSessions:
		if (!in.str(udid) || !in.done())
			return std::nullopt;
		out.u64(sim.openSessions(udid));
		break;
	case SimulatorMethod::ToneFrame:
		if (!in.str(udid) || !in.done())
			return std::nullopt;
		out.bytes(sim.toneFrame(udid));
		break;
	case SimulatorMethod::HeapInUse:
		if (!in.done())
			return std::nullopt;
		// Sent as a whole number of 1/1024 MB, rounded to the nearest: 12.5 MB goes out as 12800.
		out.u64(static_cast<uint64_t>(std::llround(RssSampler::heapInUseMb() * 1024.0)));
		break;
	default:
		return std::nullopt;
	}
	return out.take();
}

} // namespace soak
