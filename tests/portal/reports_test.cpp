// SPDX-License-Identifier: GPL-2.0-or-later
// What the portal tells whoever reports on it, against the device simulator
// through the real libusbmuxd: usbmuxd reachable or not, and why the last
// connect attempt failed.

#include "portal/device_connection.hpp"
#include "portal/device_manager.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "simulated_device.hpp"
#include "support/stream_capture.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using portal::DeviceConnection;
using portaltest::makeRecord;
using portaltest::SimulatedDevice;

class Reachability {
public:
	void install(portal::DeviceManager &manager)
	{
		manager.onUsbmuxdReachable = [this](bool reachable) {
			std::lock_guard lock(mutex);
			seen.push_back(reachable);
		};
	}
	std::vector<bool> reports() const
	{
		std::lock_guard lock(mutex);
		return seen;
	}

private:
	mutable std::mutex mutex;
	std::vector<bool> seen;
};

// Reported after the first refresh (on the thread that starts the manager),
// then only when it changes.
TEST(PortalReports, UsbmuxdReachableAfterTheFirstRefreshAndOnEachChange)
{
	for (bool upAtStart : {true, false}) {
		SCOPED_TRACE(upAtStart ? "usbmuxd up at start" : "usbmuxd down at start");
		testsupport::StreamCapture out{1};
		SimulatedDevice device;
		device.sim.setUsbmuxdAvailable(upAtStart);
		Reachability reachability;
		portal::DeviceManager manager;
		reachability.install(manager);
		ASSERT_TRUE(manager.start());
		// The first refresh runs on the polling thread, right after start.
		EXPECT_TRUE(testsupport::waitUntil([&] { return !reachability.reports().empty(); }, 3s));
		EXPECT_EQ(reachability.reports(), std::vector<bool>{upAtStart}) << "not known after the first refresh";

		device.sim.setUsbmuxdAvailable(!upAtStart);
		EXPECT_TRUE(testsupport::waitUntil([&] { return reachability.reports().size() == 2; }, 3s));
		device.sim.setUsbmuxdAvailable(upAtStart);
		EXPECT_TRUE(testsupport::waitUntil([&] { return reachability.reports().size() == 3; }, 3s));
		std::this_thread::sleep_for(2500ms); // two more polls, nothing changed
		EXPECT_EQ(reachability.reports(), (std::vector<bool>{upAtStart, !upAtStart, upAtStart}));
	}
}

TEST(PortalReports, TheLastConnectResultSaysWhyAConnectFailed)
{
	const struct {
		const char *what;
		void (*fault)(SimulatedDevice &);
		DeviceConnection::State state;
		int result; // 1: any socket
	} cases[] = {
		{"the app does not listen",
		 [](SimulatedDevice &d) { d.sim.setPortRefused(d.udid, devicesim::kAppPort, true); },
		 DeviceConnection::ConnectFailed, -ECONNREFUSED},
		{"the device is gone", [](SimulatedDevice &d) { d.sim.detach(d.udid); },
		 DeviceConnection::ConnectFailed, -ENODEV},
		{"the app listens", [](SimulatedDevice &) {}, DeviceConnection::Connecting, 1},
	};
	for (const auto &c : cases) {
		testsupport::StreamCapture out{1};
		SimulatedDevice device;
		auto connection = std::make_shared<DeviceConnection>(
			std::make_shared<portal::Device>(makeRecord(device.udid, device.handle)), devicesim::kAppPort);
		EXPECT_EQ(connection->getLastConnectResult(), 0) << c.what << ": before any attempt";
		c.fault(device);
		connection->connect();
		EXPECT_EQ(connection->getState(), c.state) << c.what;
		if (c.result == 1)
			EXPECT_GE(connection->getLastConnectResult(), 1) << c.what;
		else
			EXPECT_EQ(connection->getLastConnectResult(), c.result) << c.what;
		connection->disconnect();
	}
}

} // namespace
