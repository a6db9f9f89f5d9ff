// SPDX-License-Identifier: GPL-2.0-or-later
// What the controller tells whoever reports on it, against the device
// simulator through the real libusbmuxd: every state its connection takes,
// and a stream that went out of step, once per stream.

#include "controller/device_application_connection_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <usbmuxd.h>

#include <devicesim/simulator.hpp>

#include "support/log_capture.hpp"
#include "support/stream_capture.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Controller = DeviceApplicationConnectionController;
using State = portal::DeviceConnection::State;
using testsupport::waitUntil;

// Runs the controller against a simulated device and checks the sequence of reports it makes. The
// fixture attaches the device, finds it through the usbmuxd device list, builds a controller on a
// connection to it and installs a recorder in its callbacks before any test calls start(), so the
// first state is not missed. The tests then provoke the simulator, poll the recorder until the
// expected number of connections is reached, and compare what was gathered.
const std::string kUdid = "00008101-000C2D3E4F5A6B7D";

class Reports {
public:
	void install(Controller &controller)
	{
		controller.onConnectionStateChanged = [this](State state) {
			std::lock_guard lock(mutex);
			states.push_back(state);
		};
		controller.onStreamOutOfStep = [this] {
			std::lock_guard lock(mutex);
			outOfStep++;
		};
	}
	std::vector<State> seen() const
	{
		std::lock_guard lock(mutex);
		return states;
	}
	int outOfStepCount() const
	{
		std::lock_guard lock(mutex);
		return outOfStep;
	}
	// Takes no lock itself: seen() locks the non-recursive mutex, so holding it here too would
	// deadlock.
	size_t count(State state) const
	{
		const auto all = seen();
		return size_t(std::count(all.begin(), all.end(), state));
	}

private:
	mutable std::mutex mutex;
	std::vector<State> states;
	int outOfStep = 0;
};

class ControllerReports : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Must come before the first usbmuxd call, which reads this variable to find its socket.
		setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
		devicesim::DeviceConfig config;
		config.udid = kUdid;
		config.stream.width = 160;
		config.stream.height = 120;
		config.stream.bitrateKbps = 300;
		sim.attach(config);

		usbmuxd_device_info_t *list = nullptr;
		const int count = usbmuxd_get_device_list(&list);
		// A failed listing returns a negative count, so the loop is skipped and the assertion
		// below reports the missing device.
		for (int i = 0; i < count; i++)
			if (kUdid == list[i].udid)
				device = std::make_shared<portal::Device>(list[i]);
		usbmuxd_device_list_free(&list);
		ASSERT_TRUE(device) << "the simulated device is not listed";
		controller = std::make_shared<Controller>(std::make_shared<portal::DeviceConnection>(device, 2345));
		reports.install(*controller);
	}

	// The callbacks point into reports, so the controller is released while that recorder still
	// exists.
	void TearDown() override { controller.reset(); }

	testsupport::LogCapture log;
	testsupport::StreamCapture out{1};
	devicesim::Simulator sim;
	std::shared_ptr<portal::Device> device;
	Reports reports;
	std::shared_ptr<Controller> controller;
};

TEST_F(ControllerReports, EveryStateOfTheConnectionInOrder)
{
	controller->start();
	ASSERT_TRUE(waitUntil([&] { return reports.count(State::Connected) == 1; }, 3s));

	// The app closes the stream: the end, then the next connection.
	sim.closeStreams(kUdid, false);
	ASSERT_TRUE(waitUntil([&] { return reports.count(State::Connected) == 2; }, 4s));
	controller->disconnect();

	// Read without waiting, so Disconnected must be reported before disconnect() returns.
	const std::vector<State> expected = {State::Connecting, State::Connected, State::Errored,
					     State::Connecting, State::Connected, State::Disconnected};
	EXPECT_EQ(reports.seen(), expected);
	EXPECT_EQ(reports.outOfStepCount(), 0);
}

TEST_F(ControllerReports, AStreamOutOfStepIsToldOncePerStream)
{
	controller->start();
	ASSERT_TRUE(waitUntil([&] { return reports.count(State::Connected) == 1; }, 3s));
	for (int stream = 1; stream <= 2; stream++) {
		SCOPED_TRACE(stream);
		// The bytes after the bad header do not tell it again.
		sim.sendHugeHeader(kUdid);
		sim.sendGarbage(kUdid, 64);
		// Counts add up over the test: stream 1 waits for the second Connected, stream 2 for the
		// third. Checking only after reconnecting lets a repeated report from the garbage show up.
		ASSERT_TRUE(waitUntil([&] { return reports.count(State::Connected) == size_t(stream) + 1; }, 4s))
			<< "not connected again";
		EXPECT_EQ(reports.outOfStepCount(), stream);
	}
}

} // namespace
