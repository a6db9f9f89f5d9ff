// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "portal/device_connection.hpp"
#include "support/stream_capture.hpp"
#include "support/wait.hpp"

#include <devicesim/simulator.hpp>

namespace {

using namespace std::chrono_literals;
using portal::DeviceManager;
using Clock = std::chrono::steady_clock;

const std::string kA = "00008030-000A00000000001A";
const std::string kB = "00008030-000B00000000001B";
const std::string kC = "00008030-000C00000000001C";

// What the manager reported, through a Delegate wired the way an owner does it.
class ManagerRecorder : public DeviceManager::Delegate {
public:
	struct Event {
		std::string kind; // "added", "removed", "updated", "state"
		std::string udid;
		std::shared_ptr<portal::Device> device;
		std::vector<std::string> mapKeys;
		int state = -1;
		std::thread::id thread;
		std::string text() const
		{
			std::string t = kind + " " + udid;
			for (const auto &k : mapKeys)
				t += " " + k;
			if (state >= 0)
				t += std::to_string(state);
			return t;
		}
	};

	void install(DeviceManager &manager)
	{
		manager.onDevicesUpdated = [this](portal::DeviceMap devices) {
			deviceManagerDidUpdateDevices(devices);
		};
		manager.onDeviceAdded = [this](std::shared_ptr<portal::Device> d) {
			deviceManagerDidAddDevice(d);
		};
		manager.onDeviceRemoved = [this](std::shared_ptr<portal::Device> d) {
			deviceManagerDidRemoveDevice(d);
		};
		manager.onStateChanged = [this](DeviceManager::State s) {
			deviceManagerDidChangeState(s);
		};
	}

	void deviceManagerDidUpdateDevices(portal::DeviceMap devices) override
	{
		Event e = make("updated");
		for (const auto &[udid, device] : devices) {
			EXPECT_EQ(udid, device->udid());
			e.mapKeys.push_back(udid);
		}
		record(std::move(e));
	}
	void deviceManagerDidAddDevice(std::shared_ptr<portal::Device> device) override
	{
		record(make("added", device));
	}
	void deviceManagerDidRemoveDevice(std::shared_ptr<portal::Device> device) override
	{
		record(make("removed", device));
	}
	void deviceManagerDidChangeState(DeviceManager::State state) override
	{
		Event e = make("state");
		e.state = int(state);
		record(std::move(e));
	}

	std::vector<Event> events() const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return recorded;
	}
	std::vector<std::string> texts() const
	{
		std::vector<std::string> out;
		for (const auto &e : events())
			out.push_back(e.text());
		return out;
	}
	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex);
		recorded.clear();
	}
	// Set once the manager is gone: any later notification is a fault.
	std::atomic<bool> managerGone{false};
	std::atomic<int> lateNotifications{0};

private:
	static Event make(std::string kind, std::shared_ptr<portal::Device> device = nullptr)
	{
		Event e;
		e.kind = std::move(kind);
		if (device)
			e.udid = device->udid();
		e.device = std::move(device);
		return e;
	}

	void record(Event e)
	{
		if (managerGone)
			lateNotifications++;
		e.thread = std::this_thread::get_id();
		std::lock_guard<std::mutex> lock(mutex);
		recorded.push_back(std::move(e));
	}

	mutable std::mutex mutex;
	std::vector<Event> recorded;
};

// The UDIDs in the order usbmuxd lists them, through the real library.
std::vector<std::string> listedUdids()
{
	usbmuxd_device_info_t *list = nullptr;
	const int count = usbmuxd_get_device_list(&list);
	std::vector<std::string> out;
	for (int i = 0; i < count; i++)
		out.push_back(list[i].udid);
	if (count >= 0)
		usbmuxd_device_list_free(&list);
	return out;
}

struct Fixture {
	devicesim::Simulator sim;
	ManagerRecorder recorder; // outlives the manager
	std::unique_ptr<DeviceManager> manager = std::make_unique<DeviceManager>();

	Fixture()
	{
		setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
		recorder.install(*manager);
	}
	~Fixture()
	{
		manager.reset();
		recorder.managerGone = true;
	}
	uint32_t attach(const std::string &udid, devicesim::ConnectionType type = devicesim::ConnectionType::Usb)
	{
		devicesim::DeviceConfig config;
		config.udid = udid;
		config.connection = type;
		config.stream.realtime = true;
		return sim.attach(config);
	}
	bool waitForEvents(size_t n, std::chrono::milliseconds timeout = 4000ms)
	{
		return testsupport::waitUntil([&] { return recorder.events().size() >= n; }, timeout);
	}
	// Until no notification has come for a while (names arrive shortly after
	// their devices, and each one that does is reported).
	void settle()
	{
		size_t seen = recorder.events().size();
		for (int quiet = 0, turns = 0; quiet < 15 && turns < 400; turns++) {
			std::this_thread::sleep_for(10ms);
			const size_t now = recorder.events().size();
			quiet = now == seen ? quiet + 1 : 0;
			seen = now;
		}
	}
	// Starts, waits for the first refresh and for the names of the devices
	// then attached, and forgets what was reported until then.
	void startAndSettle(size_t named)
	{
		ASSERT_TRUE(manager->start());
		ASSERT_TRUE(
			testsupport::waitUntil([&] { return manager->getState() == DeviceManager::Polling; }, 4000ms));
		ASSERT_TRUE(testsupport::waitUntil([&] { return namedDevices() >= named; }, 4000ms));
		settle();
		recorder.clear();
	}
	size_t namedDevices() const
	{
		size_t n = 0;
		for (const auto &e : recorder.events())
			if (e.kind == "added" && e.device->name())
				n++;
		return n;
	}
};

// The events whose kind is not "updated": what happened to which device.
std::vector<std::string> changes(const std::vector<std::string> &texts)
{
	std::vector<std::string> out;
	for (const auto &t : texts)
		if (t.rfind("updated", 0) != 0)
			out.push_back(t);
	return out;
}

// start returns without waiting for usbmuxd; the polling thread's first
// refresh reports the attached device (by its UDID), then the state, and the
// name follows in an updated notification of its own.
TEST(PortalDeviceManager, StartReturnsAtOnceAndThePollingThreadReports)
{
	Fixture f;
	f.attach(kA);
	EXPECT_EQ(f.manager->getState(), DeviceManager::Idle);
	const auto before = Clock::now();
	EXPECT_TRUE(f.manager->start());
	EXPECT_LT(Clock::now() - before, 50ms) << "start waited";
	ASSERT_TRUE(f.waitForEvents(4));
	EXPECT_EQ(f.recorder.texts(),
		  (std::vector<std::string>{"added " + kA, "updated  " + kA, "state 2", "updated  " + kA}));
	const auto events = f.recorder.events();
	for (const auto &e : events)
		EXPECT_EQ(e.thread, events[0].thread) << "not all on the polling thread";
	EXPECT_NE(events[0].thread, std::this_thread::get_id());
	const auto added = events[0].device;
	EXPECT_EQ(added->name(), "Simulated iPhone") << "named after it was reported";
	EXPECT_EQ(f.manager->getState(), DeviceManager::Polling);

	// A second start does nothing; later refreshes find nothing new.
	EXPECT_FALSE(f.manager->start());
	const size_t lists = f.sim.countRequests("ListDevices");
	ASSERT_TRUE(testsupport::waitUntil([&] { return f.sim.countRequests("ListDevices") >= lists + 2; }, 4000ms));
	EXPECT_EQ(f.recorder.events().size(), 4u);
	EXPECT_EQ(f.sim.countRequests("GetValue", devicesim::kLockdownPort), 1u) << "a named device was asked again";
}

// usbmuxd accepts and never answers: start still returns at once and the
// manager stays Idle; once usbmuxd answers, the devices are reported.
TEST(PortalDeviceManager, StartDoesNotWaitForAHungUsbmuxd)
{
	Fixture f;
	f.attach(kA);
	f.sim.setUsbmuxdHung(true);
	const auto before = Clock::now();
	EXPECT_TRUE(f.manager->start());
	EXPECT_LT(Clock::now() - before, 50ms);
	std::this_thread::sleep_for(500ms);
	EXPECT_TRUE(f.recorder.events().empty());
	EXPECT_EQ(f.manager->getState(), DeviceManager::Idle);

	f.sim.setUsbmuxdHung(false);
	ASSERT_TRUE(f.waitForEvents(3));
	EXPECT_EQ(changes(f.recorder.texts()), (std::vector<std::string>{"added " + kA, "state 2"}));
}

TEST(PortalDeviceManager, NetworkRecordsNeverBecomeDevicesButKeepAUsbDevice)
{
	Fixture f;
	f.attach(kA);
	f.attach(kB, devicesim::ConnectionType::Network);
	ASSERT_TRUE(f.manager->start());
	ASSERT_TRUE(f.waitForEvents(4));
	EXPECT_EQ(f.recorder.texts(),
		  (std::vector<std::string>{"added " + kA, "updated  " + kA, "state 2", "updated  " + kA}));
	f.recorder.clear();

	// Now usbmuxd lists kA over the network only: no device made, none removed.
	f.attach(kA, devicesim::ConnectionType::Network);
	const size_t lists = f.sim.countRequests("ListDevices");
	ASSERT_TRUE(testsupport::waitUntil([&] { return f.sim.countRequests("ListDevices") >= lists + 2; }, 4000ms));
	EXPECT_TRUE(f.recorder.texts().empty());

	f.sim.detach(kA);
	ASSERT_TRUE(f.waitForEvents(2));
	EXPECT_EQ(f.recorder.texts(), (std::vector<std::string>{"removed " + kA, "updated "}));
}

TEST(PortalDeviceManager, UsbmuxdFailingRemovesEveryDeviceInUdidOrder)
{
	Fixture f;
	f.attach(kC);
	f.attach(kA);
	f.attach(kB);
	f.startAndSettle(3);

	f.sim.setUsbmuxdAvailable(false);
	ASSERT_TRUE(f.waitForEvents(4));
	std::this_thread::sleep_for(1200ms); // and nothing more on the next failing refresh
	EXPECT_EQ(f.recorder.texts(),
		  (std::vector<std::string>{"removed " + kA, "removed " + kB, "removed " + kC, "updated "}));
	f.recorder.clear();

	// Back on the first refresh that succeeds, added in the order listed.
	f.sim.setUsbmuxdAvailable(true);
	ASSERT_TRUE(f.waitForEvents(4));
	const auto listed = listedUdids();
	ASSERT_EQ(listed.size(), 3u);
	const auto texts = f.recorder.texts();
	EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
		  (std::vector<std::string>{"added " + listed[0], "added " + listed[1], "added " + listed[2],
					    "updated  " + kA + " " + kB + " " + kC}));
}

TEST(PortalDeviceManager, NewHandleIsTakenSilentlyAndUsedByLaterConnections)
{
	Fixture f;
	const uint32_t first = f.attach(kA);
	ASSERT_TRUE(f.manager->start());
	ASSERT_TRUE(f.waitForEvents(1));
	const auto device = f.recorder.events()[0].device;
	ASSERT_EQ(device->handle(), first);
	ASSERT_TRUE(testsupport::waitUntil([&] { return device->name().has_value(); }, 4000ms));
	f.settle();
	f.recorder.clear();

	const uint32_t second = f.sim.reattach(kA);
	ASSERT_NE(second, first);
	ASSERT_TRUE(testsupport::waitUntil([&] { return device->handle() == second; }, 4000ms));
	EXPECT_EQ(device->udid(), kA);
	EXPECT_TRUE(f.recorder.texts().empty());

	auto connection = std::make_shared<portal::DeviceConnection>(device, devicesim::kAppPort);
	f.sim.clearRecords();
	EXPECT_FALSE(connection->connect());
	// The device events' refreshes may list devices meanwhile: the Connect is looked up.
	const auto requests = f.sim.requests();
	const auto connect = std::find_if(requests.rbegin(), requests.rend(),
					  [](const devicesim::Request &r) { return r.messageType == "Connect"; });
	ASSERT_NE(connect, requests.rend());
	EXPECT_EQ(connect->handle, second);
	EXPECT_FALSE(connection->disconnect());
}

TEST(PortalDeviceManager, TwoDevicesAddedInOneRefresh)
{
	Fixture f;
	ASSERT_TRUE(f.manager->start());
	ASSERT_TRUE(f.waitForEvents(1));
	EXPECT_EQ(f.recorder.texts(), std::vector<std::string>{"state 2"});
	f.recorder.clear();

	// Hidden while both attach, so that one refresh finds both.
	f.sim.setUsbmuxdAvailable(false);
	f.attach(kB);
	f.attach(kA);
	f.sim.setUsbmuxdAvailable(true);
	ASSERT_TRUE(f.waitForEvents(3));

	const auto listed = listedUdids();
	ASSERT_EQ(listed.size(), 2u);
	const std::string first = listed[0], second = listed[1];

	std::this_thread::sleep_for(200ms);
	// Then, as the names come, updated notifications with the same two devices.
	const auto texts = f.recorder.texts();
	ASSERT_GE(texts.size(), 4u);
	EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
		  (std::vector<std::string>{"added " + first, "added " + second, "updated  " + kA + " " + kB}));
	for (size_t i = 3; i < texts.size(); i++)
		EXPECT_EQ(texts[i], "updated  " + kA + " " + kB);
	for (const auto &e : f.recorder.events())
		EXPECT_NE(e.thread, std::this_thread::get_id()) << "not on the polling thread";
}

// A failed name lookup (an error answer, as before the user trusts the
// computer) is tried again: the device is listed without a name and named
// once the lockdown service answers, with no need to plug it in again.
TEST(PortalDeviceManager, DeviceWhoseNameCannotBeReadIsNamedOnceItAnswers)
{
	Fixture f;
	f.attach(kA);
	f.sim.setNameReply(kA, devicesim::NameReply::Error);
	testsupport::StreamCapture err(2);
	ASSERT_TRUE(f.manager->start());
	ASSERT_TRUE(f.waitForEvents(3));
	EXPECT_EQ(f.recorder.texts(), (std::vector<std::string>{"added " + kA, "updated  " + kA, "state 2"}));
	const auto device = f.recorder.events()[0].device;
	ASSERT_TRUE(
		testsupport::waitUntil([&] { return err.count("ERROR: Could not get device name!") >= 1; }, 3000ms));
	EXPECT_FALSE(device->name().has_value());

	// Tried again, with pauses that grow: a second failure, not a storm.
	ASSERT_TRUE(testsupport::waitUntil([&] { return f.sim.countRequests("GetValue") >= 2; }, 4000ms));
	EXPECT_LE(f.sim.countRequests("GetValue"), 3u);
	EXPECT_EQ(f.recorder.events().size(), 3u) << "a failed lookup was reported";

	const auto answered = Clock::now();
	f.sim.setNameReply(kA, devicesim::NameReply::Name);
	ASSERT_TRUE(f.waitForEvents(4, 10000ms));
	EXPECT_EQ(f.recorder.texts().back(), "updated  " + kA);
	EXPECT_EQ(device->name(), "Simulated iPhone");
	EXPECT_LT(Clock::now() - answered, 9s) << "the retry came later than the back-off allows";
	EXPECT_EQ(changes(f.recorder.texts()), (std::vector<std::string>{"added " + kA, "state 2"}))
		<< "the device was removed or added again";
}

// A lockdown service that never answers holds up neither the refreshes nor
// the other devices' names: another device is named at once, a device
// plugged in meanwhile is reported by the next refresh, and the silent one is
// listed by its UDID, its lookup given up after the time-out and tried again.
TEST(PortalDeviceManager, SilentLockdownServiceHoldsUpNoOtherDevice)
{
	Fixture f;
	f.attach(kA);
	f.attach(kB);
	f.sim.setNameReply(kA, devicesim::NameReply::NoReply);
	ASSERT_TRUE(f.manager->start());
	ASSERT_TRUE(f.waitForEvents(4));
	auto deviceOf = [&](const std::string &udid) {
		for (const auto &e : f.recorder.events())
			if (e.kind == "added" && e.udid == udid)
				return e.device;
		return std::shared_ptr<portal::Device>();
	};
	const auto a = deviceOf(kA), b = deviceOf(kB);
	ASSERT_TRUE(a && b);
	// Whichever is asked first, B is named within A's time-out and a little.
	EXPECT_TRUE(testsupport::waitUntil([&] { return b->name().has_value(); }, 3000ms));
	EXPECT_FALSE(a->name().has_value());

	const auto plugged = Clock::now();
	f.attach(kC);
	ASSERT_TRUE(testsupport::waitUntil([&] { return deviceOf(kC) != nullptr; }, 3000ms));
	EXPECT_LT(Clock::now() - plugged, 1500ms) << "the refresh waited for a name";

	// Given up after 2 s and asked again after the first pause.
	ASSERT_TRUE(
		f.sim.waitFor([](const devicesim::Simulator &s) { return s.countRequests("GetValue") >= 2; }, 6000ms));
	f.sim.setNameReply(kA, devicesim::NameReply::Name);
	EXPECT_TRUE(testsupport::waitUntil([&] { return a->name().has_value(); }, 10000ms));
	EXPECT_EQ(a->name(), "Simulated iPhone");
}

// Destruction ends the polling thread and the lookups at once, whatever
// usbmuxd and the lockdown service are doing, and nothing is reported after it.
TEST(PortalDeviceManager, DestructionIsPrompt)
{
	struct Case {
		const char *name;
		std::function<void(Fixture &)> fault;
	};
	const Case cases[] = {
		{"waiting between refreshes",
		 [](Fixture &) {
		 }},
		{"a name lookup waiting for an answer",
		 [](Fixture &f) {
			 f.sim.setNameReply(kA, devicesim::NameReply::NoReply);
		 }},
		{"a device list waiting for usbmuxd",
		 [](Fixture &f) {
			 f.sim.setUsbmuxdHung(true);
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Fixture f;
		f.attach(kA);
		ASSERT_TRUE(f.manager->start());
		ASSERT_TRUE(f.waitForEvents(3));
		c.fault(f);
		std::this_thread::sleep_for(1300ms); // the next refresh, or the lookup, is under way
		f.sim.detach(kA);                    // a change that the next refresh would report

		const auto before = Clock::now();
		f.manager.reset();
		f.recorder.managerGone = true;
		EXPECT_LT(Clock::now() - before, 250ms);
		f.sim.setUsbmuxdHung(false);
		std::this_thread::sleep_for(1200ms);
		EXPECT_EQ(f.recorder.lateNotifications, 0);
	}
}

} // namespace
