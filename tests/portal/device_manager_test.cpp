#include "portal/device_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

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
};

TEST(PortalDeviceManager, StartReportsAttachedDevicesBeforeItReturns)
{
	Fixture f;
	f.attach(kA);
	EXPECT_EQ(f.manager->getState(), DeviceManager::Idle);
	EXPECT_TRUE(f.manager->start());
	EXPECT_EQ(f.recorder.texts(), (std::vector<std::string>{"added " + kA, "updated  " + kA, "state 2"}));
	for (const auto &e : f.recorder.events())
		EXPECT_EQ(e.thread, std::this_thread::get_id());
	const auto added = f.recorder.events()[0].device;
	EXPECT_EQ(added->name, "Simulated iPhone") << "named before it is reported";
	EXPECT_EQ(f.manager->getState(), DeviceManager::Polling);

	// A second start does nothing; later refreshes find nothing new.
	EXPECT_FALSE(f.manager->start());
	const size_t lists = f.sim.countRequests("ListDevices");
	ASSERT_TRUE(testsupport::waitUntil([&] { return f.sim.countRequests("ListDevices") >= lists + 2; }, 4000ms));
	EXPECT_EQ(f.recorder.events().size(), 3u);
}

TEST(PortalDeviceManager, NetworkRecordsNeverBecomeDevicesButKeepAUsbDevice)
{
	Fixture f;
	f.attach(kA);
	f.attach(kB, devicesim::ConnectionType::Network);
	ASSERT_TRUE(f.manager->start());
	EXPECT_EQ(f.recorder.texts(), (std::vector<std::string>{"added " + kA, "updated  " + kA, "state 2"}));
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
	ASSERT_TRUE(f.manager->start());
	ASSERT_EQ(f.recorder.events().size(), 5u); // three added, updated, state
	f.recorder.clear();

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
	EXPECT_EQ(f.recorder.texts(),
		  (std::vector<std::string>{"added " + listed[0], "added " + listed[1], "added " + listed[2],
					    "updated  " + kA + " " + kB + " " + kC}));
}

TEST(PortalDeviceManager, NewHandleIsTakenSilentlyAndUsedByLaterConnections)
{
	Fixture f;
	const uint32_t first = f.attach(kA);
	ASSERT_TRUE(f.manager->start());
	const auto device = f.recorder.events()[0].device;
	ASSERT_EQ(device->handle(), first);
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
	EXPECT_EQ(f.recorder.texts(),
		  (std::vector<std::string>{"added " + first, "added " + second, "updated  " + kA + " " + kB}));
	for (const auto &e : f.recorder.events())
		EXPECT_NE(e.thread, std::this_thread::get_id()) << "not on the polling thread";
}

TEST(PortalDeviceManager, DeviceWhoseNameCannotBeReadIsAddedWithoutOne)
{
	Fixture f;
	f.attach(kA);
	f.sim.setNameReply(kA, devicesim::NameReply::Error);
	{
		testsupport::StreamCapture err(2);
		ASSERT_TRUE(f.manager->start());
		EXPECT_EQ(err.count("ERROR: Could not get device name!"), 1u);
	}
	const auto device = f.recorder.events()[0].device;
	EXPECT_EQ(f.recorder.texts(), (std::vector<std::string>{"added " + kA, "updated  " + kA, "state 2"}));
	EXPECT_FALSE(device->name.has_value());

	// The lookup is not repeated while the device stays.
	f.sim.setNameReply(kA, devicesim::NameReply::Name);
	const size_t lists = f.sim.countRequests("ListDevices");
	ASSERT_TRUE(testsupport::waitUntil([&] { return f.sim.countRequests("ListDevices") >= lists + 2; }, 4000ms));
	EXPECT_FALSE(device->name.has_value());
	EXPECT_EQ(f.recorder.events().size(), 3u);

	// Detached and attached again: a new device, named this time.
	f.recorder.clear();
	f.sim.detach(kA);
	ASSERT_TRUE(f.waitForEvents(2));
	f.attach(kA);
	ASSERT_TRUE(f.waitForEvents(4));
	const auto events = f.recorder.events();
	EXPECT_EQ(f.recorder.texts(),
		  (std::vector<std::string>{"removed " + kA, "updated ", "added " + kA, "updated  " + kA}));
	EXPECT_NE(events[2].device, device);
	EXPECT_EQ(events[2].device->name, "Simulated iPhone");
}

TEST(PortalDeviceManager, DestructionDuringTheWaitReturnsPromptly)
{
	Fixture f;
	f.attach(kA);
	ASSERT_TRUE(f.manager->start());
	std::this_thread::sleep_for(300ms); // the polling thread is waiting now
	f.sim.detach(kA);                   // a change that the next refresh would report

	const auto before = Clock::now();
	f.manager.reset();
	f.recorder.managerGone = true;
	EXPECT_LT(Clock::now() - before, 2s);
	std::this_thread::sleep_for(1200ms);
	EXPECT_EQ(f.recorder.lateNotifications, 0);
}

} // namespace
