// SPDX-License-Identifier: GPL-2.0-or-later
// The connection controller against the device simulator, through the real
// libusbmuxd: its reconnect cycle, disconnect, the framing of the stream, a
// stream out of step, and teardown.

#include "controller/device_application_connection_controller.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>
#include <usbmuxd.h>
#include <util/base.h>

#include <devicesim/simulator.hpp>

#include "support/log_capture.hpp"
#include "support/stream_capture.hpp"
#include "support/wait.hpp"

// Live heap bytes, provided by AddressSanitizer and ThreadSanitizer; absent
// (null) in a build without either.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Controller = DeviceApplicationConnectionController;
using Packet = portal::SimpleDataPacketProtocol::DataPacket;
using State = portal::DeviceConnection::State;
using testsupport::waitUntil;

const std::string kUdid = "00008101-000C2D3E4F5A6B7C";
const std::string kPrefix = "[obs-lumavey-plugin] ";
const std::string kDisconnectedLine = "[obs-lumavey-plugin] Device connection disconnected: reconnecting if possible";
const std::string kErroredLine = "[obs-lumavey-plugin] Device connection errored: reconnecting";
const std::string kConnectingLine = "[obs-lumavey-plugin] Device connection is already connecting. Doing nothing.";
const std::string kConnectedLine = "[obs-lumavey-plugin] Device connection is already connected. Doing nothing.";
const std::string kBrokenLine =
	"[obs-lumavey-plugin] Device stream out of step (payload size 4294967295): reconnecting";
const std::string kDestructorLine = "DeviceApplicationConnectionController::~DeviceApplicationConnectionController()";

// One packet on the wire: version 1, then type, tag and payload size, all big-endian.
std::vector<uint8_t> packetBytes(uint32_t type, uint32_t tag, const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> bytes;
	for (uint32_t word : {1u, type, tag, uint32_t(payload.size())})
		for (int shift = 24; shift >= 0; shift -= 8)
			bytes.push_back(uint8_t(word >> shift));
	bytes.insert(bytes.end(), payload.begin(), payload.end());
	return bytes;
}

std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, size_t from, size_t to)
{
	return std::vector<uint8_t>(bytes.begin() + ptrdiff_t(from), bytes.begin() + ptrdiff_t(to));
}

// What reaches onDataPacket, from the receive thread.
class PacketSink {
public:
	std::function<void(Packet)> callback()
	{
		return [this](Packet packet) {
			std::lock_guard lock(mutex);
			packets.push_back(std::move(packet));
		};
	}
	std::vector<Packet> received() const
	{
		std::lock_guard lock(mutex);
		return packets;
	}
	size_t count() const
	{
		std::lock_guard lock(mutex);
		return packets.size();
	}
	std::vector<uint32_t> tags() const
	{
		std::lock_guard lock(mutex);
		std::vector<uint32_t> out;
		for (const auto &packet : packets)
			out.push_back(packet.tag);
		return out;
	}

private:
	mutable std::mutex mutex;
	std::vector<Packet> packets;
};

// Bytes of the heap in use: the sanitizer's count when there is one, else glibc's.
size_t heapInUse()
{
	if (__sanitizer_get_current_allocated_bytes)
		return __sanitizer_get_current_allocated_bytes();
	const struct mallinfo2 info = mallinfo2();
	return info.uordblks + info.hblkhd;
}

size_t threadCount()
{
	auto entries = std::filesystem::directory_iterator("/proc/self/task");
	return size_t(std::distance(begin(entries), end(entries)));
}

// The thread count once the simulator's short-lived request threads have ended.
size_t settledThreadCount()
{
	size_t last = threadCount();
	for (int same = 0, turns = 0; same < 5 && turns < 100; turns++) {
		std::this_thread::sleep_for(20ms);
		const size_t now = threadCount();
		same = now == last ? same + 1 : 0;
		last = now;
	}
	return last;
}

// One simulated device whose app stays silent unless a test injects bytes
// (setStalled), and the device record that usbmuxd lists for it.
class ControllerFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
		devicesim::DeviceConfig config;
		config.udid = kUdid;
		config.stream.width = 160; // cheap to encode when a test lets it stream
		config.stream.height = 120;
		config.stream.bitrateKbps = 300;
		sim.attach(config);
		sim.setStalled(kUdid, true);

		usbmuxd_device_info_t *list = nullptr;
		const int count = usbmuxd_get_device_list(&list);
		for (int i = 0; i < count; i++)
			if (kUdid == list[i].udid)
				device = std::make_shared<portal::Device>(list[i]);
		usbmuxd_device_list_free(&list);
		ASSERT_TRUE(device) << "the simulated device is not listed";
		baseThreads = settledThreadCount();
	}

	std::shared_ptr<Controller> makeController()
	{
		auto controller =
			std::make_shared<Controller>(std::make_shared<portal::DeviceConnection>(device, 2345));
		controller->onDataPacket = sink.callback();
		return controller;
	}

	std::vector<Clock::time_point> connectTimes() const
	{
		std::vector<Clock::time_point> times;
		for (const auto &request : sim.requests())
			if (request.messageType == "Connect" && request.port == devicesim::kAppPort)
				times.push_back(request.time);
		return times;
	}

	size_t connects() const { return sim.countRequests("Connect", devicesim::kAppPort); }

	bool waitForSessions(size_t opened, std::chrono::milliseconds timeout)
	{
		return sim.waitFor([&](const devicesim::Simulator &s) { return s.sessions(kUdid).size() >= opened; },
				   timeout);
	}

	bool waitForClosedByPeer(size_t index, std::chrono::milliseconds timeout)
	{
		return sim.waitFor(
			[&](const devicesim::Simulator &s) {
				auto sessions = s.sessions(kUdid);
				return sessions.size() > index && sessions[index].closed &&
				       sessions[index].closedByPeer;
			},
			timeout);
	}

	testsupport::LogCapture log;
	devicesim::Simulator sim;
	std::shared_ptr<portal::Device> device;
	PacketSink sink;
	size_t baseThreads = 0;
};

// ---------------------------------------------------------------------------
// The reconnect cycle

using ControllerLoop = ControllerFixture;

TEST_F(ControllerLoop, FirstStartRunsACycleAtOnceAndASecondStartOnlyWakesIt)
{
	auto controller = makeController();
	const auto started = Clock::now();
	controller->start();

	ASSERT_TRUE(sim.waitFor([&](const devicesim::Simulator &) { return connects() == 1; }, 2s));
	EXPECT_LT(connectTimes()[0] - started, 600ms) << "the first cycle waited for a deadline";
	EXPECT_EQ(log.count(kDisconnectedLine, LOG_DEBUG), 1u);
	// The silent device has sent nothing: the connection stays Connecting.
	EXPECT_EQ(controller->connection->getState(), State::Connecting);

	// The loop now waits for its 1 s deadline; a second start wakes it.
	std::this_thread::sleep_for(50ms);
	log.clear();
	const auto woken = Clock::now();
	controller->start();
	ASSERT_TRUE(log.waitFor(kConnectingLine, 1, 2s));
	EXPECT_LT(Clock::now() - woken, 600ms) << "the second start did not wake the loop";

	// One loop: about one line a second (a second loop would double the
	// rate), and no further connect while the connection is Connecting.
	std::this_thread::sleep_for(2500ms);
	EXPECT_LE(log.count(kConnectingLine, LOG_DEBUG), 4u);
	EXPECT_GE(log.count(kConnectingLine, LOG_DEBUG), 2u);
	EXPECT_EQ(log.count(kDisconnectedLine), 0u);
	EXPECT_EQ(connects(), 1u);
}

TEST_F(ControllerLoop, StartAgainWhileStreamingKeepsDelivering)
{
	// start installs the delegate again every time while the receive thread
	// reads it for each chunk (the camera source calls start on a running
	// controller, for example on deactivation); under ThreadSanitizer this
	// shows whether the two are kept apart.
	sim.setStalled(kUdid, false);
	auto controller = makeController();
	controller->start();
	ASSERT_TRUE(waitUntil([&] { return sink.count() > 0; }, 3s));
	for (int i = 0; i < 50; i++) {
		controller->start();
		std::this_thread::sleep_for(2ms);
	}
	const size_t before = sink.count();
	EXPECT_TRUE(waitUntil([&] { return sink.count() > before; }, 3s)) << "delivery stopped after start";
	EXPECT_EQ(connects(), 1u) << "start on a connected controller reconnected";
	controller->disconnect();
}

TEST_F(ControllerLoop, DisconnectWhileConnectedHoldsOffUntilStart)
{
	auto controller = makeController();
	controller->start();
	sim.sendRaw(kUdid, packetBytes(101, 7, {0x01, 0x02, 0x03}));
	ASSERT_TRUE(waitUntil(
		[&] { return controller->connection->getState() == State::Connected && sink.count() == 1; }, 3s));
	ASSERT_TRUE(log.waitFor(kConnectedLine, 1, 3s));

	controller->disconnect();
	EXPECT_EQ(controller->connection->getState(), State::Disconnected);
	EXPECT_TRUE(waitForClosedByPeer(0, 2s)) << "the stream was not closed";

	// Held off: the loop runs on but connects and logs nothing.
	log.clear();
	sim.clearRecords();
	std::this_thread::sleep_for(2200ms);
	EXPECT_EQ(log.countPrefix(kPrefix), 0u);
	EXPECT_EQ(connects(), 0u);
	EXPECT_EQ(controller->connection->getState(), State::Disconnected);

	// start after disconnect wakes the waiting loop, which reconnects now
	// rather than at its deadline. Three rounds, so that a loop that is not
	// woken cannot pass by its deadline falling close.
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		log.clear();
		sim.clearRecords();
		const auto started = Clock::now();
		bool connected = false;
		{
			// Until the connect has its socket: a disconnect before that
			// would cut it short, and the next round would find it failed.
			testsupport::StreamCapture console(1);
			controller->start();
			connected = waitUntil([&] { return console.countPrefix("got connection: ") == 1; }, 2s);
		}
		ASSERT_TRUE(connected);
		ASSERT_EQ(connects(), 1u);
		EXPECT_LT(connectTimes()[0] - started, 600ms);
		EXPECT_EQ(log.count(kDisconnectedLine, LOG_DEBUG), 1u);
		EXPECT_EQ(log.count(kErroredLine), 0u);
		controller->disconnect();
		std::this_thread::sleep_for(100ms);
	}
}

// Bursts of usbmuxd Connect requests: one connect retries for its 200 ms
// window, so each connect of the controller is one burst.
std::vector<Clock::time_point> burstStarts(const std::vector<Clock::time_point> &times)
{
	std::vector<Clock::time_point> starts;
	for (size_t i = 0; i < times.size(); i++)
		if (i == 0 || times[i] - times[i - 1] > 500ms)
			starts.push_back(times[i]);
	return starts;
}

TEST_F(ControllerLoop, RefusedPortGivesOneConnectAndOneLinePerCycle)
{
	sim.setPortRefused(kUdid, devicesim::kAppPort, true);
	auto controller = makeController();
	controller->start();
	std::this_thread::sleep_for(3500ms);

	// Cycles at about 0, 1.2, 2.4 and 3.6 s: the deadline is taken after
	// each 200 ms connect.
	auto times = connectTimes();
	auto bursts = burstStarts(times);
	ASSERT_GE(bursts.size(), 3u);
	for (size_t i = 1; i < bursts.size(); i++)
		EXPECT_GE(bursts[i] - bursts[i - 1], 900ms) << "more than one connect in cycle " << i;
	// Log lines are written before the connect they announce.
	const size_t lines = log.count(kDisconnectedLine, LOG_DEBUG) + log.count(kErroredLine, LOG_DEBUG);
	EXPECT_TRUE(lines == bursts.size() || lines == bursts.size() + 1)
		<< lines << " lines, " << bursts.size() << " connects";
	EXPECT_EQ(log.count(kDisconnectedLine), 1u) << "only the first cycle finds the connection Disconnected";
	EXPECT_GE(log.count(kErroredLine, LOG_DEBUG), 2u);

	// Held off, a failed connection stays failed and nothing is logged. (The
	// loop waits between cycles: a disconnect during a connect would leave
	// the connection Disconnected.)
	ASSERT_TRUE(waitUntil(
		[&] {
			const auto times = connectTimes();
			return controller->connection->getState() == State::ConnectFailed && !times.empty() &&
			       Clock::now() - times.back() > 250ms;
		},
		3s));
	controller->disconnect();
	EXPECT_EQ(controller->connection->getState(), State::ConnectFailed);
	log.clear();
	sim.clearRecords();
	std::this_thread::sleep_for(1500ms);
	EXPECT_EQ(log.countPrefix(kPrefix), 0u);
	EXPECT_EQ(connects(), 0u);
	EXPECT_EQ(controller->connection->getState(), State::ConnectFailed);
}

// disconnect arrives while the loop's connect is in progress: it cuts the
// connect short instead of waiting for it, and no attempt follows.
TEST_F(ControllerLoop, DisconnectCutsTheConnectInProgressShort)
{
	struct Case {
		const char *name;
		bool hungUsbmuxd; // the attempt waits for an answer; else it waits between refused attempts
	};
	for (const Case c : {Case{"port refused", false}, Case{"usbmuxd never answers", true}}) {
		SCOPED_TRACE(c.name);
		sim.clearRecords();
		sim.setPortRefused(kUdid, devicesim::kAppPort, !c.hungUsbmuxd);
		sim.setUsbmuxdHung(c.hungUsbmuxd);
		auto controller = makeController();
		controller->start();
		ASSERT_TRUE(sim.waitFor([&](const devicesim::Simulator &) { return connects() >= 1; }, 2s));
		std::this_thread::sleep_for(20ms);

		const auto asked = Clock::now();
		controller->disconnect();
		const auto returned = Clock::now();
		EXPECT_LT(returned - asked, 150ms) << "disconnect waited for the connect";

		// The connect ended before disconnect touched the connection, which
		// is left Disconnected, and none of its attempts came after
		// disconnect returned.
		EXPECT_EQ(controller->connection->getState(), State::Disconnected);
		sim.setUsbmuxdHung(false);
		std::this_thread::sleep_for(1500ms);
		auto times = connectTimes();
		ASSERT_FALSE(times.empty());
		EXPECT_LE(times.back(), returned) << "a connect attempt ran after disconnect returned";
		EXPECT_EQ(burstStarts(times).size(), 1u);
	}
}

struct DisconnectCase {
	const char *name;
	bool streaming; // the app streams its picture and tone; otherwise it stays silent
	State stateBefore;
};

void PrintTo(const DisconnectCase &c, std::ostream *os)
{
	*os << c.name;
}

class ControllerDisconnect : public ControllerFixture, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(ControllerDisconnect, NothingIsDeliveredAfterDisconnectReturns)
{
	const DisconnectCase &c = GetParam();
	if (c.streaming)
		sim.setStalled(kUdid, false);
	auto controller = makeController();
	controller->start();
	ASSERT_TRUE(waitForSessions(1, 3s));
	ASSERT_TRUE(waitUntil(
		[&] {
			return controller->connection->getState() == c.stateBefore &&
			       (!c.streaming || sink.count() >= 5);
		},
		5s));

	controller->disconnect();
	const size_t delivered = sink.count();
	EXPECT_EQ(controller->connection->getState(), State::Disconnected);
	EXPECT_TRUE(waitForClosedByPeer(0, 2s)) << "the stream was left open";

	sim.setStalled(kUdid, false);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(sink.count(), delivered) << "a packet arrived after disconnect returned";
	EXPECT_EQ(sim.sessions(kUdid).size(), 1u) << "held off, yet connected again";
}

INSTANTIATE_TEST_SUITE_P(Controller, ControllerDisconnect,
			 ::testing::Values(DisconnectCase{"SilentDeviceConnecting", false, State::Connecting},
					   DisconnectCase{"StreamingDeviceConnected", true, State::Connected}),
			 [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The stream: framing, half packets, a stream out of step

using ControllerStream = ControllerFixture;

TEST_F(ControllerStream, DeliversThePacketsEachChunkCompletesInStreamOrder)
{
	// Chunks go straight into the data path, so their boundaries are exact.
	const std::vector<uint8_t> first = {
		0x00, 0x00, 0x00, 0x01, // version 1
		0x00, 0x00, 0x00, 0x65, // type 101
		0x00, 0x00, 0x00, 0x01, // tag 1
		0x00, 0x00, 0x00, 0x02, // payload size 2
		0xaa, 0xbb,             // payload
	};
	const std::vector<uint8_t> second = {
		0x00, 0x00, 0x00, 0x01, // version 1
		0x00, 0x00, 0x00, 0x66, // type 102
		0x00, 0x00, 0x00, 0x02, // tag 2
		0x00, 0x00, 0x00, 0x00, // payload size 0
	};
	const std::vector<uint8_t> third = {
		0x00, 0x00, 0x00, 0x01, // version 1
		0x00, 0x00, 0x00, 0x65, // type 101
		0x00, 0x00, 0x00, 0x03, // tag 3
		0x00, 0x00, 0x00, 0x04, // payload size 4
		0x01, 0x02, 0x03, 0x04, // payload
	};
	std::vector<uint8_t> stream = first;
	stream.insert(stream.end(), second.begin(), second.end());
	stream.insert(stream.end(), third.begin(), third.end());
	const size_t thirdStart = first.size() + second.size();

	struct Case {
		const char *name;
		std::vector<std::vector<uint8_t>> chunks;
		std::vector<std::vector<uint32_t>> tagsAfterEachChunk;
	};
	const std::vector<Case> cases = {
		{"two packets and half of a third, then the rest",
		 {slice(stream, 0, thirdStart + 10), slice(stream, thirdStart + 10, stream.size())},
		 {{1, 2}, {1, 2, 3}}},
		{"a header split after 5 bytes", {slice(stream, 0, 5), slice(stream, 5, first.size())}, {{}, {1}}},
		{"the empty packet's header split after 15 bytes",
		 {slice(stream, first.size(), first.size() + 15), slice(stream, first.size() + 15, thirdStart)},
		 {{}, {2}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		PacketSink caseSink;
		auto controller =
			std::make_shared<Controller>(std::make_shared<portal::DeviceConnection>(device, 2345));
		controller->onDataPacket = caseSink.callback();
		for (size_t i = 0; i < c.chunks.size(); i++) {
			controller->deviceConnectionDidReceiveData(controller->connection, c.chunks[i]);
			EXPECT_EQ(caseSink.tags(), c.tagsAfterEachChunk[i]) << "after chunk " << i;
		}
	}

	// Every field of each packet, as the first case delivers them.
	auto controller = std::make_shared<Controller>(std::make_shared<portal::DeviceConnection>(device, 2345));
	controller->onDataPacket = sink.callback();
	controller->deviceConnectionDidReceiveData(controller->connection, stream);
	auto packets = sink.received();
	ASSERT_EQ(packets.size(), 3u);
	EXPECT_EQ(packets[0].version, 1u);
	EXPECT_EQ(packets[0].type, 101u);
	EXPECT_EQ(packets[0].data, (std::vector<uint8_t>{0xaa, 0xbb}));
	EXPECT_EQ(packets[1].type, 102u);
	EXPECT_TRUE(packets[1].data.empty());
	EXPECT_EQ(packets[2].data, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));

	// With no callback the packets are dropped.
	controller->onDataPacket = nullptr;
	controller->deviceConnectionDidReceiveData(controller->connection, stream);
	EXPECT_EQ(sink.count(), 3u);
}

TEST_F(ControllerStream, HalfPacketBeforeDisconnectNeverReachesTheCallback)
{
	auto controller = makeController();
	controller->start();
	// A header announcing 100 payload bytes, and only 40 of them.
	const auto half = packetBytes(101, 1, std::vector<uint8_t>(100, 0x11));
	sim.sendRaw(kUdid, slice(half, 0, 16 + 40));
	ASSERT_TRUE(waitUntil([&] { return controller->connection->getState() == State::Connected; }, 3s));

	controller->disconnect();
	controller->start();
	ASSERT_TRUE(waitForSessions(2, 3s));
	ASSERT_TRUE(sim.waitFor([](const devicesim::Simulator &s) { return s.openSessions(kUdid) == 1; }, 2s));

	// Read after the leftover bytes, this packet would be swallowed as the
	// rest of the first one's payload.
	const std::vector<uint8_t> payload = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03};
	sim.sendRaw(kUdid, packetBytes(102, 2, payload));
	ASSERT_TRUE(waitUntil([&] { return sink.count() >= 1; }, 3s));
	std::this_thread::sleep_for(100ms);
	auto packets = sink.received();
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].type, 102u);
	EXPECT_EQ(packets[0].tag, 2u);
	EXPECT_EQ(packets[0].data, payload);
}

TEST_F(ControllerStream, StreamClosedMidPacketIsFramedAfreshOnReconnect)
{
	auto controller = makeController();
	controller->start();
	// The app goes away in the middle of a packet: a header announcing 100
	// payload bytes, 40 of them, then the device closes the stream.
	const auto half = packetBytes(101, 1, std::vector<uint8_t>(100, 0x11));
	sim.sendRaw(kUdid, slice(half, 0, 16 + 40));
	ASSERT_TRUE(waitUntil([&] { return controller->connection->getState() == State::Connected; }, 3s));
	sim.closeStreams(kUdid);
	ASSERT_TRUE(sim.waitFor(
		[](const devicesim::Simulator &s) { return s.sessions(kUdid).front().closed.has_value(); }, 3s));

	// It reconnects (at once: the stream was up); the new stream is read from its first byte.
	ASSERT_TRUE(waitForSessions(2, 3s));
	EXPECT_EQ(log.count(kErroredLine, LOG_DEBUG), 1u);
	ASSERT_TRUE(sim.waitFor([](const devicesim::Simulator &s) { return s.openSessions(kUdid) == 1; }, 2s));
	const std::vector<uint8_t> payload = {0x0a, 0x0b, 0x0c};
	sim.sendRaw(kUdid, packetBytes(102, 2, payload));
	ASSERT_TRUE(waitUntil([&] { return sink.count() >= 1; }, 3s)) << "the new stream was read after the old bytes";
	std::this_thread::sleep_for(100ms);
	auto packets = sink.received();
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].tag, 2u);
	EXPECT_EQ(packets[0].data, payload);
}

// A stream that was up and ends is connected again at once, not at the next
// cycle; when that fails, the once-a-second rhythm takes over; a device that
// drops every stream within a second is not reconnected faster than that.
TEST_F(ControllerStream, EndedStreamIsReconnectedAtOnceThenOnceASecond)
{
	sim.setStalled(kUdid, false);
	auto controller = makeController();
	controller->start();
	ASSERT_TRUE(waitUntil([&] { return controller->connection->getState() == State::Connected; }, 3s));
	std::this_thread::sleep_for(1100ms); // up for a while

	// Right after a cycle, so that its next one is a second away.
	const size_t cycles = log.count(kConnectedLine);
	ASSERT_TRUE(log.waitFor(kConnectedLine, cycles + 1, 2s));
	const auto closed = Clock::now();
	sim.closeStreams(kUdid, false);
	ASSERT_TRUE(waitForSessions(2, 3s));
	const auto reopened = sim.sessions(kUdid)[1].opened;
	EXPECT_LT(reopened - closed, 500ms) << "reconnected only after " << (reopened - closed) / 1ms << " ms";
	EXPECT_EQ(log.count(kErroredLine, LOG_DEBUG), 1u);

	// The app gone for good: the immediate attempt fails, then one a second.
	std::this_thread::sleep_for(1100ms);
	sim.setPortRefused(kUdid, devicesim::kAppPort, true);
	sim.clearRecords();
	sim.closeStreams(kUdid, false);
	std::this_thread::sleep_for(2600ms);
	const auto bursts = burstStarts(connectTimes());
	ASSERT_GE(bursts.size(), 2u);
	EXPECT_LE(bursts.size(), 4u);
	for (size_t i = 1; i < bursts.size(); i++)
		EXPECT_GE(bursts[i] - bursts[i - 1], 900ms) << "attempt " << i << " came sooner than a second";

	// Every stream dropped as soon as it opens: about one a second, not one per drop.
	sim.setPortRefused(kUdid, devicesim::kAppPort, false);
	ASSERT_TRUE(sim.waitFor([](const devicesim::Simulator &s) { return s.openSessions(kUdid) == 1; }, 3s));
	const size_t before = sim.sessions(kUdid).size();
	const auto until = Clock::now() + 3s;
	while (Clock::now() < until) {
		sim.closeStreams(kUdid, false);
		std::this_thread::sleep_for(20ms);
	}
	const size_t opened = sim.sessions(kUdid).size() - before;
	EXPECT_LE(opened, 7u) << opened << " streams in 3 s";
	EXPECT_GE(opened, 2u);
	controller->disconnect();
}

TEST_F(ControllerStream, StreamOutOfStepReconnectsOnceACycle)
{
	auto controller = makeController();
	controller->start();
	sim.sendRaw(kUdid, packetBytes(101, 1, {0x01}));
	ASSERT_TRUE(waitUntil([&] { return sink.count() == 1; }, 3s));

	// A header announcing 0xFFFFFFFF payload bytes, then packets read at the
	// wrong place: none of them may reach the owner.
	sim.sendHugeHeader(kUdid);
	for (uint32_t tag = 100; tag < 110; tag++)
		sim.sendRaw(kUdid, packetBytes(101, tag, std::vector<uint8_t>(1000, 0x22)));
	ASSERT_TRUE(log.waitFor(kBrokenLine, 1, 3s));
	EXPECT_EQ(log.count(kBrokenLine, LOG_WARNING), 1u);

	// The next cycle closes the stream and connects again, with the framing reset.
	ASSERT_TRUE(waitForSessions(2, 3s));
	EXPECT_TRUE(waitForClosedByPeer(0, 2s));
	EXPECT_EQ(log.count(kBrokenLine), 1u) << "logged more than once for one stream";
	EXPECT_EQ(log.count(kDisconnectedLine), 2u);
	ASSERT_TRUE(sim.waitFor([](const devicesim::Simulator &s) { return s.openSessions(kUdid) == 1; }, 2s));
	sim.sendRaw(kUdid, packetBytes(102, 2, {0x02}));
	ASSERT_TRUE(waitUntil([&] { return sink.count() == 2; }, 3s));
	EXPECT_EQ(sink.tags(), (std::vector<uint32_t>{1, 2}));

	// A device that goes out of step on every stream costs one reconnect a cycle.
	sim.sendHugeHeader(kUdid);
	ASSERT_TRUE(log.waitFor(kBrokenLine, 2, 3s));
	ASSERT_TRUE(waitForSessions(3, 3s));
	auto sessions = sim.sessions(kUdid);
	EXPECT_GE(sessions[2].opened - sessions[1].opened, 900ms);
	EXPECT_EQ(sink.tags(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(ControllerStream, StreamOutOfStepKeepsMemoryBounded)
{
	// Straight into the data path, with the loop not started, so that no
	// reconnect resets the framing while the device goes on sending.
	auto controller = makeController();
	const std::vector<uint8_t> goodThenHuge = {
		0x00, 0x00, 0x00, 0x01, // version 1
		0x00, 0x00, 0x00, 0x66, // type 102
		0x00, 0x00, 0x00, 0x08, // tag 8
		0x00, 0x00, 0x00, 0x01, // payload size 1
		0x07,                   // payload
		0x00, 0x00, 0x00, 0x01, // version 1
		0x00, 0x00, 0x00, 0x65, // type 101
		0x00, 0x00, 0x00, 0x09, // tag 9
		0xff, 0xff, 0xff, 0xff, // payload size 4294967295
	};
	// The whole packet before the bad header is still in step and is delivered.
	controller->deviceConnectionDidReceiveData(controller->connection, goodThenHuge);
	EXPECT_EQ(sink.tags(), (std::vector<uint32_t>{8}));
	const size_t before = heapInUse();
	const std::vector<uint8_t> chunk(262144, 0x33); // one full receive
	size_t most = before;
	for (int i = 0; i < 256; i++) { // 64 MiB
		controller->deviceConnectionDidReceiveData(controller->connection, chunk);
		most = std::max(most, heapInUse());
	}
	EXPECT_LT(most - before, size_t(4) << 20) << "the out-of-step stream is being buffered";
	EXPECT_EQ(sink.count(), 1u);
	EXPECT_EQ(log.count(kBrokenLine, LOG_WARNING), 1u);

	// disconnect resets the framing: the next stream is read from its first byte.
	controller->disconnect();
	controller->deviceConnectionDidReceiveData(controller->connection, packetBytes(102, 5, {0x05}));
	EXPECT_EQ(sink.tags(), (std::vector<uint32_t>{8, 5}));
}

// ---------------------------------------------------------------------------
// Teardown

using ControllerTeardown = ControllerFixture;

TEST_F(ControllerTeardown, ReturnsPromptly)
{
	struct Case {
		const char *name;
		bool start;
		bool hungUsbmuxd; // the loop's connect waits for usbmuxd's answer
	};
	for (const Case c : {Case{"never started", false, false}, Case{"started, waiting", true, false},
			     Case{"started, connect waiting for a usbmuxd that never answers", true, true}}) {
		SCOPED_TRACE(c.name);
		sim.setPortRefused(kUdid, devicesim::kAppPort, true);
		sim.clearRecords();
		size_t destructorLines = 0, protocolLines = 0;
		std::chrono::nanoseconds took{};
		{
			// Captures stdout, gtest's messages too: assertions come after it.
			testsupport::StreamCapture console(1);
			auto controller = makeController();
			if (c.start && c.hungUsbmuxd) {
				sim.setUsbmuxdHung(true);
				controller->start();
				ASSERT_TRUE(
					sim.waitFor([&](const devicesim::Simulator &) { return connects() >= 1; }, 2s));
				std::this_thread::sleep_for(50ms); // inside usbmuxd_connect
			} else if (c.start) {
				controller->start();
				ASSERT_TRUE(waitUntil(
					[&] { return controller->connection->getState() == State::ConnectFailed; },
					3s));
				std::this_thread::sleep_for(100ms); // the loop waits for its deadline
			}
			const auto released = Clock::now();
			controller.reset();
			took = Clock::now() - released;
			destructorLines = console.count(kDestructorLine);
			protocolLines = console.count("SimpleDataPacketProtocol destroyed");
		}
		EXPECT_LT(took, 250ms);
		EXPECT_EQ(destructorLines, 1u);
		EXPECT_EQ(protocolLines, 1u);
		// An abandoned usbmuxd request ends once usbmuxd answers again.
		sim.setUsbmuxdHung(false);
		EXPECT_TRUE(waitUntil([&] { return threadCount() <= baseThreads; }, 3s)) << "a thread was left running";
	}
}

// The owner's last reference has to go while the controller's own thread holds
// the strong reference that a state notification takes inside connect. No call
// into the real library lets a test pick that moment, so this subclass drops
// the owner's reference from inside the notification, through the
// controller's own virtual operation; everything else is the real code.
struct Owner {
	// Written by the test before handedOver is set, then only by the
	// controller's thread.
	std::shared_ptr<Controller> controller;
	std::atomic<bool> handedOver{false};
	std::thread::id releasedOn;
	std::thread::id destroyedOn;
	std::atomic<bool> destroyed{false};
};

class ReleasingController : public Controller {
public:
	ReleasingController(std::shared_ptr<portal::DeviceConnection> connection, Owner &owner_)
		: Controller(std::move(connection)), owner(owner_)
	{
	}
	~ReleasingController() override
	{
		owner.destroyedOn = std::this_thread::get_id();
		owner.destroyed = true;
	}
	void deviceConnectionDidChangeState(std::shared_ptr<portal::DeviceConnection>, State state) override
	{
		if (state != State::Connecting)
			return;
		// Once the test has let go of its own reference, only the owner's
		// and this notification's remain; the owner's goes here.
		if (!waitUntil([&] { return owner.handedOver.load(); }, 3s))
			return;
		owner.releasedOn = std::this_thread::get_id();
		std::shared_ptr<Controller> last = std::move(owner.controller);
	}

private:
	Owner &owner;
};

TEST_F(ControllerTeardown, ReleasedOnItsOwnThread)
{
	// The release cancels the connect in progress, so whatever the device
	// does, no stream is opened for a controller that is gone.
	struct Case {
		const char *name;
		bool refused;   // the port refuses
		bool streaming; // the app would stream at once
	};
	for (const Case c : {Case{"port refused", true, false}, Case{"silent device", false, false},
			     Case{"streaming device", false, true}}) {
		SCOPED_TRACE(c.name);
		sim.setPortRefused(kUdid, devicesim::kAppPort, c.refused);
		sim.setStalled(kUdid, !c.streaming);
		sim.clearRecords();
		PacketSink caseSink;
		Owner owner;
		bool threadsEnded = false;
		size_t destructorLines = 0;
		{
			testsupport::StreamCapture console(1);
			auto connection = std::make_shared<portal::DeviceConnection>(device, 2345);
			const std::weak_ptr<portal::DeviceConnection> watched = connection;
			auto controller = std::make_shared<ReleasingController>(std::move(connection), owner);
			controller->onDataPacket = caseSink.callback();
			owner.controller = controller;
			controller->start();
			controller.reset();
			owner.handedOver = true;
			// The detached thread's connect gives up, the thread releases
			// the connection and ends.
			threadsEnded = waitUntil(
				[&] { return owner.destroyed && watched.expired() && threadCount() <= baseThreads; },
				4s);
			destructorLines = console.count(kDestructorLine);
		}
		ASSERT_TRUE(owner.destroyed) << "never destroyed";
		EXPECT_TRUE(threadsEnded) << "a thread was left running";
		EXPECT_EQ(owner.destroyedOn, owner.releasedOn) << "not destroyed on its own thread";
		EXPECT_NE(owner.destroyedOn, std::this_thread::get_id());
		EXPECT_EQ(destructorLines, 1u);
		EXPECT_EQ(caseSink.count(), 0u) << "a packet reached the released controller's owner";
		EXPECT_EQ(sim.sessions(kUdid).size(), 0u) << "a stream was opened for the released controller";
		EXPECT_EQ(sim.openSessions(kUdid), 0u);
	}
}

} // namespace
