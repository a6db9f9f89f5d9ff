// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "simulated_device.hpp"
#include "support/stream_capture.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using portal::DeviceConnection;
using portaltest::makeRecord;
using portaltest::SimulatedDevice;
using Clock = std::chrono::steady_clock;

// Records both kinds of delegate callback as Events in arrival order, with the calling thread and
// the connection's state during the call. Callbacks come on the test's thread as well as on the
// receive thread, so the list is guarded and readers work on a copy.
class ConnectionRecorder : public DeviceConnection::Delegate {
public:
	struct Event {
		bool isData;
		std::vector<uint8_t> data;
		// Meaningful for state events; a data event carries Disconnected here as a filler, so
		// isData has to be looked at first.
		DeviceConnection::State state;
		std::thread::id thread;
		// For comparing identity. Being a raw pointer, it lets a recorded event outlive the
		// connection without keeping it alive.
		DeviceConnection *connection;
		DeviceConnection::State stateAtCall; // the connection's own state during the call
	};

	// Run on the notifying thread after recording; serialised with clearHook.
	std::function<void(const Event &)> hook;
	void clearHook()
	{
		// Waits for a hook that is running on another thread, so on return nothing uses the hook's
		// captures any more. Calling this from inside the hook would deadlock, as the same mutex
		// is held there.
		std::lock_guard<std::mutex> lock(hookMutex);
		hook = nullptr;
	}

	void deviceConnectionDidChangeState(std::shared_ptr<DeviceConnection> c, DeviceConnection::State s) override
	{
		record({false, {}, s, std::this_thread::get_id(), c.get(), c->getState()});
	}
	void deviceConnectionDidReceiveData(std::shared_ptr<DeviceConnection> c, std::vector<uint8_t> data) override
	{
		record({true, std::move(data), DeviceConnection::Disconnected, std::this_thread::get_id(), c.get(),
			c->getState()});
	}

	std::vector<Event> events() const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return recorded;
	}
	size_t count() const { return events().size(); }
	std::vector<DeviceConnection::State> states() const
	{
		std::vector<DeviceConnection::State> out;
		for (const auto &e : events())
			if (!e.isData)
				out.push_back(e.state);
		return out;
	}
	size_t bytes() const
	{
		// State events have empty data, so the sum is the number of bytes received, however the
		// stream was cut into chunks.
		size_t n = 0;
		for (const auto &e : events())
			n += e.data.size();
		return n;
	}

private:
	void record(Event e)
	{
		{
			// Released before the hook runs, so a hook may itself call events() or bytes(), and
			// finds its own event already in the list.
			std::lock_guard<std::mutex> lock(mutex);
			recorded.push_back(e);
		}
		std::lock_guard<std::mutex> lock(hookMutex);
		if (hook)
			hook(e);
	}

	mutable std::mutex mutex;
	std::mutex hookMutex;
	std::vector<Event> recorded;
};

// The connection's own console lines, in order (the channel's "Timed out" left out).
std::vector<std::string> connectionLines(const testsupport::StreamCapture &out)
{
	std::vector<std::string> lines;
	// rfind from position 0 can match only at the start of the line, which makes it a prefix test.
	for (auto &l : out.lines())
		if (l.rfind("DeviceConnection::", 0) == 0 || l.rfind("got connection: ", 0) == 0)
			lines.push_back(l);
	return lines;
}

// The numbers are the State values as printed: 0 Disconnected, 1 Connecting, 2 Connected, 3
// ConnectFailed, 4 Errored.
const std::string kLine0 = "DeviceConnection::setState: 0";
const std::string kLine1 = "DeviceConnection::setState: 1";
const std::string kLine2 = "DeviceConnection::setState: 2";
const std::string kLine3 = "DeviceConnection::setState: 3";
const std::string kLine4 = "DeviceConnection::setState: 4";

// The member order matters: the record is made from the simulated device's UDID and handle, and
// the connection from the record. Destruction runs the other way, so the fixture lets go of its
// connection before the simulator goes.
struct Fixture {
	SimulatedDevice device;
	std::shared_ptr<portal::Device> record =
		std::make_shared<portal::Device>(makeRecord(device.udid, device.handle));
	std::shared_ptr<DeviceConnection> connection = std::make_shared<DeviceConnection>(record, 2345);
	std::shared_ptr<ConnectionRecorder> recorder = std::make_shared<ConnectionRecorder>();

	Fixture() { connection->setDelegate(recorder); }

	// Connected: socket open and one chunk received.
	void connectAndReceive(size_t bytes = 64)
	{
		// connect returns true on failure, so false is the good result here. A failed ASSERT
		// leaves just this helper; the calling test carries on.
		ASSERT_FALSE(connection->connect());
		device.sim.sendRaw(device.udid, std::vector<uint8_t>(bytes, 0x5a));
		ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->bytes() >= bytes; }, 3000ms));
		ASSERT_EQ(connection->getState(), DeviceConnection::Connected);
	}

	std::vector<Clock::time_point> connectTimes() const
	{
		// These are arrival times noted by the simulator on the steady clock, so tests can compare
		// them with their own Clock::now(). Other message types and other ports are left out.
		std::vector<Clock::time_point> times;
		for (const auto &request : device.sim.requests())
			if (request.messageType == "Connect" && request.port == devicesim::kAppPort)
				times.push_back(request.time);
		return times;
	}

	bool sessionClosedByUs() const
	{
		return device.sim.waitFor(
			[&](const devicesim::Simulator &s) {
				// Looks at the last session listed, as a reconnect may have added one. The peer is
				// seen from the simulator's side, so closedByPeer means that our end closed the
				// socket.
				auto sessions = s.sessions(device.udid);
				return !sessions.empty() && sessions.back().closed && sessions.back().closedByPeer;
			},
			3000ms);
	}
};

TEST(PortalDeviceConnection, RefusedPortFailsOnlyAfterTheWholeWindow)
{
	Fixture f;
	f.device.sim.setPortRefused(f.device.udid, devicesim::kAppPort, true);
	testsupport::StreamCapture out(1);
	const auto before = Clock::now();
	EXPECT_TRUE(f.connection->connect());
	// The first refusal is not final: connect goes on trying, and blocks its caller for at least
	// this long before it gives up.
	EXPECT_GE(Clock::now() - before, 200ms);

	EXPECT_EQ(connectionLines(out), (std::vector<std::string>{kLine1, kLine3}));
	EXPECT_EQ(f.recorder->states(), (std::vector<DeviceConnection::State>{DeviceConnection::Connecting,
									      DeviceConnection::ConnectFailed}));
	for (const auto &e : f.recorder->events()) {
		EXPECT_EQ(e.connection, f.connection.get());
		// Both Connecting and ConnectFailed are notified from within connect, on the thread that
		// called it.
		EXPECT_EQ(e.thread, std::this_thread::get_id());
	}
	EXPECT_EQ(f.connection->getState(), DeviceConnection::ConnectFailed);
	// Attempts are paced within the window: more than one, none closer than
	// the spacing (a little less for the arrival jitter at the simulator).
	const auto times = f.connectTimes();
	EXPECT_GE(times.size(), 2u);
	// At about 100 ms between attempts, a window of a little over 200 ms has room for attempts
	// near 0, 100 and perhaps 200 ms.
	EXPECT_LE(times.size(), 3u);
	for (size_t i = 1; i < times.size(); i++)
		EXPECT_GE(times[i] - times[i - 1], 90ms) << "attempt " << i << " came too soon";
}

// A device whose app is not listening yet, asked to connect again and again
// (a controller that is woken often): at most ten usbmuxd requests a second,
// the very first one at once.
TEST(PortalDeviceConnection, AttemptsArePacedAcrossConnects)
{
	Fixture f;
	f.device.sim.setPortRefused(f.device.udid, devicesim::kAppPort, true);
	const auto start = Clock::now();
	// A failed connection may be connected again without a disconnect. The last call starts before
	// the 2 s are up and may end after them.
	while (Clock::now() - start < 2s)
		EXPECT_TRUE(f.connection->connect());
	const auto times = f.connectTimes();
	ASSERT_FALSE(times.empty());
	EXPECT_LT(times.front() - start, 50ms) << "the first attempt waited";
	for (size_t i = 0; i < times.size(); i++) {
		// Counts attempt i itself and those less than a second after it. Attempts at 0, 100, ...
		// 900 ms give 10, which passes; one more at 950 ms would give 11. One at exactly 1000 ms
		// is outside.
		const auto inOneSecond = std::count_if(times.begin() + ptrdiff_t(i), times.end(),
						       [&](Clock::time_point t) { return t - times[i] < 1s; });
		EXPECT_LE(inOneSecond, 10) << "attempts in the second from attempt " << i;
	}
	// Ten a second over 2 s would be about 20 attempts; half of that leaves room for a slow
	// machine.
	EXPECT_GE(times.size(), 10u) << "pacing stopped the attempts altogether";

	// The port opens: the next attempt connects.
	f.device.sim.setPortRefused(f.device.udid, devicesim::kAppPort, false);
	EXPECT_FALSE(f.connection->connect());
	EXPECT_EQ(f.connection->getState(), DeviceConnection::Connecting);
}

// cancelConnect from another thread ends a connect in progress at once,
// whether it waits between attempts or for a usbmuxd that never answers; the
// connection is left Disconnected and stays cancelled until allowConnect.
TEST(PortalDeviceConnection, CancelEndsAConnectInProgress)
{
	// fault makes connect hang or retry, lift undoes it so that the same connection can succeed at
	// the end.
	struct Case {
		const char *name;
		std::function<void(Fixture &)> fault;
		std::function<void(Fixture &)> lift;
	};
	const Case cases[] = {
		{"waiting between refused attempts",
		 [](Fixture &f) { f.device.sim.setPortRefused(f.device.udid, devicesim::kAppPort, true); },
		 [](Fixture &f) {
			 f.device.sim.setPortRefused(f.device.udid, devicesim::kAppPort, false);
		 }},
		{"waiting for a usbmuxd that never answers", [](Fixture &f) { f.device.sim.setUsbmuxdHung(true); },
		 [](Fixture &f) {
			 f.device.sim.setUsbmuxdHung(false);
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Fixture f;
		c.fault(f);
		std::thread canceller([&] {
			// Cancelling before connect has begun would test something else, so this waits for the
			// first request to reach the simulator. If none comes within 3 s the cancel is sent
			// all the same.
			f.device.sim.waitFor(
				[](const devicesim::Simulator &s) { return s.countRequests("Connect") >= 1; }, 3s);
			std::this_thread::sleep_for(20ms);
			f.connection->cancelConnect();
		});
		const auto start = Clock::now();
		EXPECT_TRUE(f.connection->connect());
		// Taken before the join, so that the time the canceller needs to finish is not counted.
		const auto cancelled = Clock::now();
		canceller.join();
		EXPECT_LT(cancelled - start, 250ms) << "connect did not end at the cancel";
		EXPECT_EQ(f.connection->getState(), DeviceConnection::Disconnected);
		// Disconnected as the last state tells a cancel from an ordinary time-out, which would end
		// in ConnectFailed.
		EXPECT_EQ(f.recorder->states(), (std::vector<DeviceConnection::State>{DeviceConnection::Connecting,
										      DeviceConnection::Disconnected}));

		// Cancelled until allowed again: no attempt at all.
		f.device.sim.clearRecords();
		// The records were just cleared, so a count of zero afterwards shows that this call sent
		// no request. It still reports failure.
		EXPECT_TRUE(f.connection->connect());
		EXPECT_EQ(f.device.sim.countRequests("Connect"), 0u);
		EXPECT_EQ(f.connection->getState(), DeviceConnection::Disconnected);

		// The fault goes first, so that once connecting is allowed again the very next connect can
		// succeed.
		c.lift(f);
		f.connection->allowConnect();
		EXPECT_FALSE(f.connection->connect());
		EXPECT_EQ(f.connection->getState(), DeviceConnection::Connecting);
		EXPECT_FALSE(f.connection->disconnect());
	}
}

TEST(PortalDeviceConnection, ConnectStaysConnectingUntilTheFirstChunk)
{
	Fixture f;
	testsupport::StreamCapture out(1);
	EXPECT_FALSE(f.connection->connect());
	auto lines = connectionLines(out);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], kLine1);
	ASSERT_EQ(lines[1].rfind("got connection: ", 0), 0u);
	// The prefix is 16 characters long, so for "got connection: 7" the rest is "7". The number
	// itself is not known beforehand, only that it is positive.
	EXPECT_GE(std::stoi(lines[1].substr(16)), 1);
	EXPECT_EQ(f.connection->getState(), DeviceConnection::Connecting);

	// Already Connecting: nothing happens.
	EXPECT_FALSE(f.connection->connect());
	EXPECT_EQ(connectionLines(out).size(), 2u);
	EXPECT_EQ(f.device.sim.countRequests("Connect", devicesim::kAppPort), 1u);

	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(f.connection->getState(), DeviceConnection::Connecting) << "nothing received yet";

	f.device.sim.sendRaw(f.device.udid, std::vector<uint8_t>(100, 0x11));
	ASSERT_TRUE(testsupport::waitUntil([&] { return f.recorder->bytes() == 100; }, 3000ms));
	EXPECT_EQ(connectionLines(out), (std::vector<std::string>{kLine1, lines[1], kLine2}));
	const auto events = f.recorder->events();
	// Event 0 is Connecting, event 1 Connected, and the chunks follow. The 100 bytes may arrive in
	// more than one piece, hence a minimum and a loop.
	ASSERT_GE(events.size(), 3u);
	EXPECT_EQ(events[1].state, DeviceConnection::Connected);
	// Unlike Connecting, Connected is notified from the receive thread, because the first chunk
	// brings it about.
	EXPECT_NE(events[1].thread, std::this_thread::get_id());
	for (size_t i = 2; i < events.size(); i++) {
		EXPECT_TRUE(events[i].isData);
		EXPECT_EQ(events[i].stateAtCall, DeviceConnection::Connected) << "a chunk delivered before Connected";
		EXPECT_EQ(events[i].thread, events[1].thread);
	}
}

TEST(PortalDeviceConnection, DeviceClosingTheStreamGivesErroredOnTheReceiveThread)
{
	Fixture f;
	f.connectAndReceive();
	// Started after the connection is up, so the lines for states 1 and 2 are not in this capture.
	testsupport::StreamCapture out(1);
	f.device.sim.closeStreams(f.device.udid, false);
	ASSERT_TRUE(
		testsupport::waitUntil([&] { return f.connection->getState() == DeviceConnection::Errored; }, 3000ms));
	EXPECT_EQ(connectionLines(out), std::vector<std::string>{kLine4});
	const auto last = f.recorder->events().back();
	EXPECT_EQ(last.state, DeviceConnection::Errored);
	EXPECT_NE(last.thread, std::this_thread::get_id());

	// Errored: disconnect does nothing; a new connect replaces the failed channel.
	EXPECT_FALSE(f.connection->disconnect());
	EXPECT_EQ(f.connection->getState(), DeviceConnection::Errored);
	EXPECT_FALSE(f.connection->connect());
	EXPECT_EQ(f.connection->getState(), DeviceConnection::Connecting);
	EXPECT_EQ(out.countPrefix("got connection: "), 1u);
}

TEST(PortalDeviceConnection, DisconnectWhileConnectedJoinsAndClosesTheSocket)
{
	Fixture f;
	f.connectAndReceive();
	testsupport::StreamCapture out(1);
	EXPECT_FALSE(f.connection->disconnect()) << "the socket closed cleanly";
	// Counted once disconnect has returned, so its own Disconnected event is included and anything
	// above this number came too late.
	const size_t eventsAtDisconnect = f.recorder->count();
	EXPECT_EQ(connectionLines(out), std::vector<std::string>{kLine0});
	EXPECT_EQ(f.recorder->events().back().state, DeviceConnection::Disconnected);
	EXPECT_EQ(f.recorder->events().back().thread, std::this_thread::get_id());
	EXPECT_TRUE(f.sessionClosedByUs());

	f.device.sim.sendRaw(f.device.udid, std::vector<uint8_t>(10, 1));
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(f.recorder->count(), eventsAtDisconnect) << "something was delivered after disconnect";
}

// Fault: a Connecting connection kept its started channel through disconnect,
// so a device the user turned off went on delivering.
TEST(PortalDeviceConnection, DisconnectWhileConnectingClosesTheOpenChannel)
{
	Fixture f;
	// No data is sent, so the socket is open while the state is still Connecting.
	ASSERT_FALSE(f.connection->connect());
	ASSERT_EQ(f.connection->getState(), DeviceConnection::Connecting);
	std::this_thread::sleep_for(100ms); // the receive thread is inside a receive call
	testsupport::StreamCapture out(1);
	EXPECT_FALSE(f.connection->disconnect());
	EXPECT_EQ(f.connection->getState(), DeviceConnection::Disconnected);
	EXPECT_EQ(connectionLines(out), std::vector<std::string>{kLine0});
	EXPECT_TRUE(f.sessionClosedByUs());

	const size_t eventsAtDisconnect = f.recorder->count();
	f.device.sim.sendRaw(f.device.udid, std::vector<uint8_t>(10, 1));
	f.device.sim.setStalled(f.device.udid, false);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(f.recorder->count(), eventsAtDisconnect) << "the channel kept receiving";
	EXPECT_EQ(f.connection->getState(), DeviceConnection::Disconnected);
}

TEST(PortalDeviceConnection, DisconnectChangesNothingWhenNotConnected)
{
	struct Case {
		const char *name;
		std::function<void(Fixture &)> arrange;
		DeviceConnection::State state;
	};
	const Case cases[] = {
		{"never connected", [](Fixture &) {}, DeviceConnection::Disconnected},
		{"connect failed",
		 [](Fixture &f) {
			 f.device.sim.setPortRefused(f.device.udid, devicesim::kAppPort, true);
			 f.connection->connect();
		 },
		 DeviceConnection::ConnectFailed},
		{"errored",
		 [](Fixture &f) {
			 f.connectAndReceive();
			 f.device.sim.closeStreams(f.device.udid);
			 testsupport::waitUntil([&] { return f.connection->getState() == DeviceConnection::Errored; },
						3000ms);
		 },
		 DeviceConnection::Errored},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Fixture f;
		c.arrange(f);
		// The arrange steps ignore their own results; this check is what shows that the wanted
		// state was reached.
		ASSERT_EQ(f.connection->getState(), c.state);
		// Both the count and the capture begin after the arranging, so whatever they show would
		// come from disconnect.
		const size_t events = f.recorder->count();
		testsupport::StreamCapture out(1);
		EXPECT_FALSE(f.connection->disconnect());
		EXPECT_EQ(f.connection->getState(), c.state);
		EXPECT_TRUE(connectionLines(out).empty());
		EXPECT_EQ(f.recorder->count(), events);
	}
}

TEST(PortalDeviceConnection, WithoutADelegateChunksAreDroppedAndStatesOnlyWritten)
{
	Fixture f;
	f.connection->setDelegate(nullptr);
	testsupport::StreamCapture out(1);
	ASSERT_FALSE(f.connection->connect());
	f.device.sim.sendRaw(f.device.udid, std::vector<uint8_t>(10, 1));
	// With no delegate, the printed state line is the sign that the chunk arrived.
	ASSERT_TRUE(testsupport::waitUntil([&] { return out.count(kLine2) == 1; }, 3000ms));
	EXPECT_FALSE(f.connection->disconnect());
	EXPECT_EQ(out.count(kLine0), 1u);
	EXPECT_EQ(f.recorder->count(), 0u);
}

// The delegate owns the only reference and drops it while being notified on
// the receive thread: the connection and its channel go, the receive thread
// ends and closes the socket, and nothing is delivered afterwards.
TEST(PortalDeviceConnection, LastReferenceDroppedOnTheReceiveThread)
{
	struct Case {
		const char *name;
		// A plain function pointer suffices, as the triggers capture nothing.
		bool (*trigger)(const ConnectionRecorder::Event &);
		bool deviceCloses;
	};
	const Case cases[] = {
		{"on a chunk", [](const ConnectionRecorder::Event &e) { return e.isData; }, false},
		{"on Connected",
		 [](const ConnectionRecorder::Event &e) { return !e.isData && e.state == DeviceConnection::Connected; },
		 false},
		{"on Errored",
		 [](const ConnectionRecorder::Event &e) { return !e.isData && e.state == DeviceConnection::Errored; },
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Fixture f;
		// Observes the connection without owning it, and expires when the last shared reference is
		// gone.
		std::weak_ptr<DeviceConnection> watch = f.connection;
		std::atomic<int> dropped{0};
		// holder is a second reference owned by the hook, and mutable lets the hook release it.
		// The hook is set before connect, when no receive thread is running yet.
		f.recorder->hook = [&, holder = f.connection](const ConnectionRecorder::Event &e) mutable {
			if (holder && c.trigger(e)) {
				// The callback's own shared_ptr argument still holds the connection here, so it is
				// destroyed as that call unwinds, on the receive thread. The test on holder makes
				// the drop happen once, even if later events match too.
				holder.reset();
				dropped++;
			}
		};
		ASSERT_FALSE(f.connection->connect());
		// Has to come before any data is sent; otherwise the hook could fire while the fixture
		// still held a reference, and its drop would not be the last.
		f.connection.reset(); // the hook holds the only reference now
		f.device.sim.sendRaw(f.device.udid, std::vector<uint8_t>(32, 7));
		if (c.deviceCloses) {
			// All the data has to be in before the stream is closed, so that the run ends in
			// Errored after a normal reception.
			ASSERT_TRUE(testsupport::waitUntil([&] { return f.recorder->bytes() == 32; }, 3000ms));
			f.device.sim.closeStreams(f.device.udid);
		}
		ASSERT_TRUE(testsupport::waitUntil([&] { return watch.expired(); }, 3000ms));
		EXPECT_EQ(dropped, 1);
		// Where the device closes the stream, the session need not count as closed by our end, so
		// that case is accepted as it is.
		EXPECT_TRUE(f.sessionClosedByUs() || c.deviceCloses) << "the receive thread did not end";
		const size_t eventsAtDrop = f.recorder->count();
		f.device.sim.sendRaw(f.device.udid, std::vector<uint8_t>(32, 8));
		std::this_thread::sleep_for(200ms);
		EXPECT_EQ(f.recorder->count(), eventsAtDrop);
		// The hook refers to dropped, which is destroyed before the fixture and its recorder, so
		// it is removed while those references are still valid.
		f.recorder->clearHook();
	}
}

} // namespace
