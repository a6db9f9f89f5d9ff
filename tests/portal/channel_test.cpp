// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "channel_recorder.hpp"
#include "simulated_device.hpp"
#include "support/stream_capture.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using portal::Channel;
using portaltest::ChannelRecorder;
using portaltest::SimulatedDevice;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> sequence(size_t n, uint32_t seed)
{
	std::vector<uint8_t> out(n);
	for (size_t i = 0; i < n; i++)
		out[i] = uint8_t((i * 31 + seed) % 251);
	return out;
}

struct OpenChannel {
	std::shared_ptr<Channel> channel;
	std::shared_ptr<ChannelRecorder> recorder = std::make_shared<ChannelRecorder>();
};

OpenChannel openChannel(const SimulatedDevice &device)
{
	const int socket = device.connectApp();
	EXPECT_GE(socket, 1) << "usbmuxd_connect to the simulated app port";
	OpenChannel open;
	open.channel = std::make_shared<Channel>(socket);
	open.channel->delegate = open.recorder;
	return open;
}

bool sessionClosedByUs(const SimulatedDevice &device)
{
	return device.sim.waitFor(
		[&](const devicesim::Simulator &s) {
			auto sessions = s.sessions(device.udid);
			return !sessions.empty() && sessions.back().closed && sessions.back().closedByPeer;
		},
		3000ms);
}

TEST(PortalChannel, DeliversEveryReceivedChunkExactlyAfterReportingReceiving)
{
	SimulatedDevice device;
	auto [channel, recorder] = openChannel(device);
	// Odd sizes, one larger than a receive call can take.
	const auto a = sequence(1, 1), b = sequence(1000, 2), c = sequence(700 * 1024 + 3, 3);
	std::vector<uint8_t> all = a;
	all.insert(all.end(), b.begin(), b.end());
	all.insert(all.end(), c.begin(), c.end());

	ASSERT_TRUE(channel->start());
	device.sim.sendRaw(device.udid, a);
	device.sim.sendRaw(device.udid, b);
	device.sim.sendRaw(device.udid, c);
	ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->bytes().size() >= all.size(); }, 5000ms));

	EXPECT_EQ(recorder->bytes(), all);
	const auto events = recorder->events();
	ASSERT_GE(events.size(), 3u);
	// Started on the caller's thread, then Receiving on the receive thread before any bytes.
	EXPECT_FALSE(events[0].isData);
	EXPECT_EQ(events[0].state, Channel::Started);
	EXPECT_EQ(events[0].thread, std::this_thread::get_id());
	EXPECT_FALSE(events[1].isData);
	EXPECT_EQ(events[1].state, Channel::Receiving);
	const auto receiveThread = events[1].thread;
	EXPECT_NE(receiveThread, std::this_thread::get_id());
	for (size_t i = 2; i < events.size(); i++) {
		EXPECT_TRUE(events[i].isData) << "event " << i << " is a state change";
		EXPECT_GE(events[i].data.size(), 1u);
		EXPECT_LE(events[i].data.size(), Channel::kReceiveBufferSize);
		EXPECT_EQ(events[i].thread, receiveThread);
	}
	EXPECT_EQ(channel->getState(), Channel::Receiving);
	EXPECT_FALSE(channel->start()) << "start while Receiving";
	EXPECT_FALSE(channel->close());
}

TEST(PortalChannel, SilentDeviceWritesTimedOutOncePerSecond)
{
	SimulatedDevice device;
	auto [channel, recorder] = openChannel(device);
	testsupport::StreamCapture out(1);
	const auto started = Clock::now();
	ASSERT_TRUE(channel->start());
	ASSERT_TRUE(testsupport::waitUntil([&] { return out.count("Timed out") >= 2; }, 5000ms));
	EXPECT_FALSE(channel->close());
	const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

	// One line per elapsed time-out: never more than the seconds that passed.
	EXPECT_LE(double(out.count("Timed out")), seconds + 0.5);
	EXPECT_EQ(channel->getState(), Channel::Started);
	EXPECT_EQ(recorder->states(), std::vector<Channel::State>{Channel::Started});
	EXPECT_TRUE(recorder->bytes().empty());
}

int fdIsOpen(int fd)
{
	return fcntl(fd, F_GETFD) != -1;
}

// Fault: the socket must be closed once. After the receive thread has closed
// it, a new file can get the same descriptor number; the owner's close must
// leave that file alone.
TEST(PortalChannel, PeerCloseFailsOnceAndTheOwnersCloseDoesNotCloseAgain)
{
	SimulatedDevice device;
	auto [channel, recorder] = openChannel(device);
	const int socket = channel->socket;
	std::atomic<int> socketOpenAtFailure{-1}; // -1: Failed not reported yet
	recorder->hook = [&](const ChannelRecorder::Event &e) {
		if (!e.isData && e.state == Channel::Failed)
			socketOpenAtFailure = fdIsOpen(socket);
	};
	ASSERT_TRUE(channel->start());
	device.sim.sendRaw(device.udid, sequence(100, 9));
	ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->bytes().size() == 100; }, 3000ms));
	device.sim.closeStreams(device.udid);
	ASSERT_TRUE(testsupport::waitUntil([&] { return socketOpenAtFailure != -1; }, 3000ms));
	EXPECT_EQ(recorder->states(),
		  (std::vector<Channel::State>{Channel::Started, Channel::Receiving, Channel::Failed}));
	EXPECT_EQ(socketOpenAtFailure, 0) << "Failed was reported before the socket was closed";
	EXPECT_NE(recorder->events().back().thread, std::this_thread::get_id());

	// Take descriptors until one reuses the channel's number.
	std::vector<int> sentinels;
	for (int i = 0; i < 64; i++) {
		sentinels.push_back(open("/dev/null", O_RDONLY));
		if (sentinels.back() == socket)
			break;
	}
	EXPECT_FALSE(channel->close()) << "the socket was already closed by the receive thread";
	for (int fd : sentinels) {
		EXPECT_TRUE(fdIsOpen(fd)) << "descriptor " << fd << " was closed a second time";
		::close(fd);
	}
	EXPECT_EQ(recorder->states().size(), 3u);
}

// Loose for a loaded machine, yet far below the 1,000 ms receive time-out
// that a close would otherwise wait out.
constexpr auto kPromptClose = 250ms;

TEST(PortalChannel, CloseFromAnotherThreadJoinsAndDeliversNothingAfterwards)
{
	SimulatedDevice device;
	auto [channel, recorder] = openChannel(device);
	ASSERT_TRUE(channel->start());
	device.sim.sendRaw(device.udid, sequence(10, 4));
	ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->bytes().size() == 10; }, 3000ms));
	std::this_thread::sleep_for(300ms); // the loop now waits inside a receive call

	testsupport::StreamCapture out(1);
	const auto before = Clock::now();
	EXPECT_FALSE(channel->close());
	EXPECT_LT(Clock::now() - before, kPromptClose) << "close waited for the receive time-out";
	EXPECT_EQ(out.count("Timed out"), 0u) << "the receive ran into its time-out";
	const size_t eventsAtClose = recorder->count();

	device.sim.sendRaw(device.udid, sequence(10, 5));
	EXPECT_TRUE(sessionClosedByUs(device));
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(recorder->count(), eventsAtClose) << "delivery or state change after close returned";
	EXPECT_EQ(recorder->states(), (std::vector<Channel::State>{Channel::Started, Channel::Receiving}));
	EXPECT_EQ(channel->getState(), Channel::Receiving) << "close changes no state";
}

// Whatever the receive thread is doing, a close or the destruction from
// another thread wakes it at once: the socket is shut down under it.
TEST(PortalChannel, StoppingNeverWaitsOutAReceive)
{
	struct Case {
		const char *name;
		bool sendFirst;  // one chunk arrives before the device falls silent
		bool viaDestroy; // the last reference goes instead of close
	};
	const Case cases[] = {
		{"close, device never sent", false, false},
		{"close, device fell silent", true, false},
		{"destruction, device never sent", false, true},
		{"destruction, device fell silent", true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SimulatedDevice device;
		auto [channel, recorder] = openChannel(device);
		ASSERT_TRUE(channel->start());
		if (c.sendFirst) {
			device.sim.sendRaw(device.udid, sequence(10, 4));
			ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->bytes().size() == 10; }, 3000ms));
		}
		std::this_thread::sleep_for(100ms); // inside a receive call
		const auto statesBefore = recorder->states();
		const auto before = Clock::now();
		if (c.viaDestroy)
			channel.reset();
		else
			EXPECT_FALSE(channel->close());
		EXPECT_LT(Clock::now() - before, kPromptClose);
		EXPECT_EQ(recorder->states(), statesBefore) << "stopping reported a state change";
		EXPECT_TRUE(sessionClosedByUs(device));
	}
}

TEST(PortalChannel, DestructionWithoutCloseJoinsTheReceiveThread)
{
	SimulatedDevice device;
	auto [channel, recorder] = openChannel(device);
	ASSERT_TRUE(channel->start());
	device.sim.sendRaw(device.udid, sequence(10, 6));
	ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->bytes().size() == 10; }, 3000ms));

	channel.reset();
	const size_t eventsAtDestruction = recorder->count();
	device.sim.sendRaw(device.udid, sequence(10, 7));
	// A channel that goes away closes the socket that close never closed.
	EXPECT_TRUE(sessionClosedByUs(device));
	EXPECT_EQ(recorder->count(), eventsAtDestruction);
}

// The delegate drops the only reference while it is being notified on the
// receive thread: the channel cannot join that thread and must end it cleanly.
TEST(PortalChannel, LastReferenceDroppedOnTheReceiveThread)
{
	struct Case {
		const char *name;
		bool (*trigger)(const ChannelRecorder::Event &);
		bool peerCloses;
	};
	const Case cases[] = {
		{"while delivering data", [](const ChannelRecorder::Event &e) { return e.isData; }, false},
		{"while reporting Receiving",
		 [](const ChannelRecorder::Event &e) { return !e.isData && e.state == Channel::Receiving; }, false},
		{"while reporting Failed",
		 [](const ChannelRecorder::Event &e) { return !e.isData && e.state == Channel::Failed; }, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SimulatedDevice device;
		auto [channel, recorder] = openChannel(device);
		std::weak_ptr<Channel> watch = channel;
		std::atomic<int> dropped{0};
		std::mutex hookMutex; // orders the hook's last run before this thread clears it
		recorder->hook = [&, holder = channel](const ChannelRecorder::Event &e) mutable {
			std::lock_guard<std::mutex> lock(hookMutex);
			if (holder && c.trigger(e)) {
				holder.reset();
				dropped++;
			}
		};
		ASSERT_TRUE(channel->start());
		channel.reset(); // from here on the hook holds the only reference
		device.sim.sendRaw(device.udid, sequence(50, 8));
		if (c.peerCloses) {
			ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->bytes().size() == 50; }, 3000ms));
			device.sim.closeStreams(device.udid);
		}
		ASSERT_TRUE(testsupport::waitUntil([&] { return watch.expired(); }, 3000ms));
		EXPECT_EQ(dropped, 1);
		const size_t eventsAtDrop = recorder->count();
		if (!c.peerCloses) {
			EXPECT_TRUE(sessionClosedByUs(device)) << "the receive thread did not end";
		}
		device.sim.sendRaw(device.udid, sequence(50, 9));
		std::this_thread::sleep_for(200ms);
		EXPECT_EQ(recorder->count(), eventsAtDrop);
		std::lock_guard<std::mutex> lock(hookMutex);
		recorder->hook = nullptr;
	}
}

// Aborts the test process when a body deadlocks, so the failure names itself.
class Watchdog {
public:
	explicit Watchdog(std::chrono::seconds limit, const char *what)
		: thread([this, limit, what] {
			  std::unique_lock<std::mutex> lock(mutex);
			  if (!condition.wait_for(lock, limit, [this] { return done; })) {
				  fprintf(stderr, "deadlock: %s did not finish\n", what);
				  std::abort();
			  }
		  })
	{
	}
	~Watchdog()
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			done = true;
		}
		condition.notify_all();
		thread.join();
	}

private:
	std::mutex mutex;
	std::condition_variable condition;
	bool done = false;
	std::thread thread;
};

// Fault: stop joined while holding the lock that the loop takes at the top of
// every iteration, so a loop that had just passed its running test blocked on
// that lock for ever. Closing right after start hits the loop's first test;
// a busy stream makes the loop iterate all the time, so close also lands in
// every later phase of it; some cycles have the device close the stream at the
// same moment, racing the receive thread's own close of the socket.
TEST(PortalChannel, StartCloseCyclesAgainstAStreamingDevice)
{
	SimulatedDevice device;
	std::atomic<bool> feed{true};
	auto feeding = std::async(std::launch::async, [&] {
		// Keeps every open stream busy with small writes.
		for (uint32_t i = 0; feed; i++) {
			device.sim.sendRaw(device.udid, sequence(200, i));
			std::this_thread::sleep_for(200us);
		}
	});
	std::mt19937 random(12345);
	Watchdog watchdog(40s, "start/close cycles");
	for (int cycle = 0; cycle < 200; cycle++) {
		SCOPED_TRACE(cycle);
		auto [channel, recorder] = openChannel(device);
		ASSERT_TRUE(channel->start());
		if (cycle % 2 == 0)
			std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
		else
			std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
		if (cycle % 5 == 0)
			device.sim.closeStreams(device.udid);
		EXPECT_FALSE(channel->close());
		const size_t eventsAtClose = recorder->count();
		std::this_thread::sleep_for(1ms);
		EXPECT_EQ(recorder->count(), eventsAtClose);
	}
	feed = false;
	feeding.wait();
}

} // namespace
