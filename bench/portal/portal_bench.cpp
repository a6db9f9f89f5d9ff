// SPDX-License-Identifier: GPL-2.0-or-later
// Throughput of the device stream's receive side: the framing alone against a
// plain memcpy of the same bytes, and the simulator's bytes through the real
// usbmuxd_recv_timeout into a channel's delegate against a bare receive loop.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <usbmuxd.h>

#include <devicesim/simulator.hpp>

#include "portal/channel.hpp"
#include "portal/simple_data_packet_protocol.hpp"

namespace {

constexpr size_t kChunk = 262144;
constexpr size_t kStreamBytes = 16u << 20;

// A stream of packets with the given payload size, about kStreamBytes long.
std::vector<uint8_t> packetStream(size_t payload)
{
	std::vector<uint8_t> out;
	out.reserve(kStreamBytes + payload + 16);
	uint32_t tag = 0;
	while (out.size() < kStreamBytes) {
		const uint8_t header[16] = {0,
					    0,
					    0,
					    1,
					    0,
					    0,
					    0,
					    102,
					    uint8_t(tag >> 24),
					    uint8_t(tag >> 16),
					    uint8_t(tag >> 8),
					    uint8_t(tag),
					    uint8_t(payload >> 24),
					    uint8_t(payload >> 16),
					    uint8_t(payload >> 8),
					    uint8_t(payload)};
		out.insert(out.end(), header, header + 16);
		out.resize(out.size() + payload, uint8_t(tag));
		tag++;
	}
	return out;
}

std::vector<std::vector<uint8_t>> chunked(const std::vector<uint8_t> &stream)
{
	std::vector<std::vector<uint8_t>> chunks;
	for (size_t at = 0; at < stream.size(); at += kChunk)
		chunks.emplace_back(stream.begin() + ptrdiff_t(at),
				    stream.begin() + ptrdiff_t(std::min(stream.size(), at + kChunk)));
	return chunks;
}

void BM_ProcessData(benchmark::State &state)
{
	const auto stream = packetStream(size_t(state.range(0)));
	const auto chunks = chunked(stream);
	// One object for every run, so its console lines appear once.
	static portal::SimpleDataPacketProtocol protocol;
	protocol.reset();
	size_t packets = 0;
	for (auto _ : state) {
		state.PauseTiming();
		auto copies = chunks; // what the channel hands over: a fresh vector per chunk
		state.ResumeTiming();
		for (auto &chunk : copies) {
			auto out = protocol.processData(std::move(chunk));
			packets += out.size();
			benchmark::DoNotOptimize(out.data());
		}
	}
	state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
	state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessData)->Arg(188)->Arg(1024)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The floor for any framing that copies each payload out once.
void BM_MemcpyBaseline(benchmark::State &state)
{
	const auto stream = packetStream(size_t(state.range(0)));
	std::vector<uint8_t> destination(stream.size());
	for (auto _ : state) {
		for (size_t at = 0; at < stream.size(); at += kChunk) {
			const size_t n = std::min(kChunk, stream.size() - at);
			memcpy(destination.data() + at, stream.data() + at, n);
		}
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(188)->Arg(1024)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

constexpr size_t kTransfer = 64u << 20;
constexpr size_t kInjection = 1u << 20;

struct Device {
	devicesim::Simulator sim;
	std::string udid = "00008030-0BE4C40000000001";
	uint32_t handle;
	Device()
	{
		setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
		devicesim::DeviceConfig config;
		config.udid = udid;
		handle = sim.attach(config);
		sim.setStalled(udid, true); // only what is injected goes out
	}
	void send(size_t bytes)
	{
		const std::vector<uint8_t> block(kInjection, 0x42);
		for (size_t sent = 0; sent < bytes; sent += kInjection)
			sim.sendRaw(udid, block);
	}
};

// What the simulator can deliver: a bare receive loop, no channel.
void BM_SimulatorToBareReceive(benchmark::State &state)
{
	Device device;
	const int socket = usbmuxd_connect(device.handle, devicesim::kAppPort);
	if (socket < 1) {
		state.SkipWithError("no connection");
		return;
	}
	std::vector<char> buffer(kChunk);
	for (auto _ : state) {
		device.send(kTransfer);
		size_t received = 0;
		while (received < kTransfer) {
			uint32_t n = 0;
			if (usbmuxd_recv_timeout(socket, buffer.data(), uint32_t(buffer.size()), &n, 1000) != 0) {
				state.SkipWithError("receive failed");
				break;
			}
			received += n;
		}
	}
	usbmuxd_disconnect(socket);
	state.SetBytesProcessed(int64_t(state.iterations() * kTransfer));
}
BENCHMARK(BM_SimulatorToBareReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

class CountingDelegate : public portal::Channel::Delegate {
public:
	void channelDidReceiveData(std::vector<uint8_t> data) override
	{
		std::lock_guard<std::mutex> lock(mutex);
		received += data.size();
		condition.notify_all();
	}
	void channelDidChangeState(portal::Channel::State) override {}
	void waitFor(size_t total)
	{
		std::unique_lock<std::mutex> lock(mutex);
		condition.wait(lock, [&] { return received >= total; });
	}

private:
	std::mutex mutex;
	std::condition_variable condition;
	size_t received = 0;
};

// The same bytes through a channel into its delegate.
void BM_SimulatorToChannelDelegate(benchmark::State &state)
{
	Device device;
	const int socket = usbmuxd_connect(device.handle, devicesim::kAppPort);
	if (socket < 1) {
		state.SkipWithError("no connection");
		return;
	}
	auto delegate = std::make_shared<CountingDelegate>();
	auto channel = std::make_shared<portal::Channel>(socket);
	channel->delegate = delegate;
	channel->start();
	size_t total = 0;
	for (auto _ : state) {
		device.send(kTransfer);
		total += kTransfer;
		delegate->waitFor(total);
	}
	channel->close();
	state.SetBytesProcessed(int64_t(state.iterations() * kTransfer));
}
BENCHMARK(BM_SimulatorToChannelDelegate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
