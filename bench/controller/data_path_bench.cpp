// SPDX-License-Identifier: GPL-2.0-or-later
// What the controller's data path costs on top of the framing alone.
//
//   taskset -c 0 build/default/bench/controller/bench-controller
//
// Each iteration hands one 262,144-byte chunk (one full receive) of a stream
// of equal packets to the controller, whose packet callback takes each
// packet; FramingOnly feeds the same chunks straight to the framing object.
// The difference is the controller's own cost: its protocol lock, the broken
// stream check and handing each packet on by move.

#include "controller/device_application_connection_controller.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <usbmuxd.h>

namespace {

constexpr size_t kChunkSize = 262144;

// A stream of whole packets with payloadSize bytes each, cut into full
// chunks and a last, shorter one, so that it can be fed round and round.
std::vector<std::vector<uint8_t>> makeChunks(size_t payloadSize)
{
	std::vector<uint8_t> stream;
	while (stream.size() < 16 * kChunkSize) {
		for (uint32_t word : {1u, 101u, 0u, uint32_t(payloadSize)})
			for (int shift = 24; shift >= 0; shift -= 8)
				stream.push_back(uint8_t(word >> shift));
		stream.resize(stream.size() + payloadSize, 0x5a);
	}
	std::vector<std::vector<uint8_t>> chunks;
	for (size_t at = 0; at < stream.size(); at += kChunkSize)
		chunks.emplace_back(stream.begin() + ptrdiff_t(at),
				    stream.begin() + ptrdiff_t(std::min(at + kChunkSize, stream.size())));
	return chunks;
}

std::shared_ptr<portal::DeviceConnection> makeConnection()
{
	usbmuxd_device_info_t info{};
	info.handle = 1;
	strcpy(info.udid, "00008101-000C2D3E4F5A6B7C");
	info.conn_type = CONNECTION_TYPE_USB;
	return std::make_shared<portal::DeviceConnection>(std::make_shared<portal::Device>(info), 2345);
}

void ControllerDataPath(benchmark::State &state)
{
	const auto chunks = makeChunks(size_t(state.range(0)));
	auto controller = std::make_shared<DeviceApplicationConnectionController>(makeConnection());
	size_t packets = 0;
	controller->onDataPacket = [&](portal::SimpleDataPacketProtocol::DataPacket packet) {
		benchmark::DoNotOptimize(packet.data.data());
		packets++;
	};
	size_t i = 0;
	int64_t bytes = 0;
	for (auto _ : state) {
		const auto &chunk = chunks[i++ % chunks.size()];
		bytes += int64_t(chunk.size());
		// A copy, as the channel hands over a new vector for every receive.
		controller->deviceConnectionDidReceiveData(controller->connection, chunk);
	}
	state.SetBytesProcessed(bytes);
	state.counters["packets"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}

void FramingOnly(benchmark::State &state)
{
	const auto chunks = makeChunks(size_t(state.range(0)));
	portal::SimpleDataPacketProtocol protocol;
	size_t packets = 0;
	size_t i = 0;
	int64_t bytes = 0;
	for (auto _ : state) {
		const auto &chunk = chunks[i++ % chunks.size()];
		bytes += int64_t(chunk.size());
		auto result = protocol.processData(chunk);
		for (auto &packet : result)
			benchmark::DoNotOptimize(packet.data.data());
		packets += result.size();
	}
	state.SetBytesProcessed(bytes);
	state.counters["packets"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(ControllerDataPath)->Arg(188)->Arg(1024)->Arg(65536)->Arg(1 << 20);
BENCHMARK(FramingOnly)->Arg(188)->Arg(1024)->Arg(65536)->Arg(1 << 20);

BENCHMARK_MAIN();
