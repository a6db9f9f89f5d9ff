// SPDX-License-Identifier: GPL-2.0-or-later
// The simulator's usbmuxd and lockdown services, seen through the real
// libusbmuxd and libimobiledevice and through Debian's command-line tools.

#include "devicesim/simulator.hpp"
#include "stream_client.hpp"
#include "support/command.hpp"
#include "support/wait.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

using namespace devicesim;
using namespace std::chrono_literals;
using devicesimtest::handleOf;

namespace {

const std::string kUsbUdid = "00008030-001A2B3C4D5E6F70";
// Longer than the classic 40-character identifier, so a fixed buffer of that size anywhere on the
// way would cut it off.
const std::string kLongUdid = "0123456789abcdef0123456789abcdef01234567abc"; // 43 characters
const std::string kNetworkUdid = "00008101-000E1D2C3B4A5968";
const std::string kName = "Zoë’s iPhone 📱"; // UTF-8: Latin-1, punctuation and an emoji

using testsupport::runCommand;

// Every test starts with the same three devices, attached in the order USB, long identifier,
// Network. Tests rely on the count of three, on that order and on the handles kept here, so a
// further device means changing their expectations.
class DevicesimUsbmuxd : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim = std::make_unique<Simulator>();
		// The command-line tools inherit this variable from the test process, so they reach the
		// simulator as well.
		setenv("USBMUXD_SOCKET_ADDRESS", sim->usbmuxdAddress().c_str(), 1);
		DeviceConfig usb;
		usb.udid = kUsbUdid;
		usb.name = kName;
		usb.productId = 0x12a8;
		usbHandle = sim->attach(usb);
		DeviceConfig longId;
		longId.udid = kLongUdid;
		longId.name = "iPad";
		longId.productId = 0x12ab;
		longHandle = sim->attach(longId);
		DeviceConfig net;
		net.udid = kNetworkUdid;
		net.connection = ConnectionType::Network;
		networkHandle = sim->attach(net);
	}

	std::unique_ptr<Simulator> sim;
	// What attach() returned for each device. A handle is valid for one attachment only: after
	// reattach() the device has another.
	uint32_t usbHandle = 0, longHandle = 0, networkHandle = 0;
};

using DevicesimLockdown = DevicesimUsbmuxd;

} // namespace

TEST_F(DevicesimUsbmuxd, CommandLineToolsListUsbDevicesAndReadTheName)
{
	int status = -1;
	EXPECT_EQ(runCommand("idevice_id -l", &status), kUsbUdid + "\n" + kLongUdid + "\n"); // not the Network device
	EXPECT_EQ(status, 0);
	EXPECT_EQ(runCommand("ideviceinfo -s -k DeviceName -u " + kUsbUdid, &status), kName + "\n");
	EXPECT_EQ(status, 0);
	EXPECT_EQ(sim->countValueRequests("DeviceName"), 1u);
	EXPECT_EQ(sim->countRequests("Connect", kLockdownPort), 1u);
}

TEST_F(DevicesimUsbmuxd, ListCarriesBothConnectionTypes)
{
	usbmuxd_device_info_t *list = nullptr;
	// The result is the number of entries; the loops below index up to 3 on the strength of this
	// check.
	ASSERT_EQ(usbmuxd_get_device_list(&list), 3);
	struct Want {
		std::string udid;
		uint32_t handle;
		int connType; // 1 USB, 2 Network
		uint32_t productId;
	};
	const std::vector<Want> want = {{kUsbUdid, usbHandle, 1, 0x12a8},
					{kLongUdid, longHandle, 1, 0x12ab},
					{kNetworkUdid, networkHandle, 2, 0}};
	for (const Want &w : want) {
		const usbmuxd_device_info_t *found = nullptr;
		for (int i = 0; i < 3; i++) {
			if (w.udid == list[i].udid)
				found = &list[i];
		}
		ASSERT_NE(found, nullptr) << w.udid;
		EXPECT_EQ(found->handle, w.handle) << w.udid;
		EXPECT_EQ(static_cast<int>(found->conn_type), w.connType) << w.udid;
		if (w.connType == 1)
			EXPECT_EQ(found->product_id, w.productId) << w.udid;
		else
			EXPECT_EQ(found->conn_data[1], 2) << "the Network record's address is AF_INET";
	}
	usbmuxd_device_list_free(&list);
	EXPECT_EQ(sim->countRequests("ListDevices"), 1u);
}

TEST_F(DevicesimUsbmuxd, ConnectAnswersPerHandleAndPort)
{
	sim->setPortRefused(kLongUdid, kAppPort, true);
	sim->setPortRefused(kLongUdid, kLockdownPort, true);
	struct Case {
		const char *name;
		uint32_t handle;
		uint16_t port;
		// In this table 0 stands for any valid descriptor. -111 is -ECONNREFUSED and goes with
		// Result 3; -19 is -ENODEV and goes with Result 2.
		int expected; // usbmuxd_connect's result: >= 0 a socket, else the error
		int result;   // the Result number the simulator answered
	};
	const std::vector<Case> cases = {
		{"app port", usbHandle, kAppPort, 0, 0},
		{"lockdown port", usbHandle, kLockdownPort, 0, 0},
		{"network device app port", networkHandle, kAppPort, 0, 0},
		{"refused app port", longHandle, kAppPort, -111, 3},
		{"refused lockdown port", longHandle, kLockdownPort, -111, 3},
		{"port nobody listens on", usbHandle, 1234, -111, 3},
		{"unknown handle", 999, kAppPort, -19, 2},
	};
	for (const Case &c : cases) {
		// Leaves only this case's request in the record, so that exactly one can be expected.
		sim->clearRecords();
		int fd = usbmuxd_connect(c.handle, c.port);
		if (c.expected == 0)
			EXPECT_GE(fd, 0) << c.name;
		else
			EXPECT_EQ(fd, c.expected) << c.name;
		if (fd >= 0)
			usbmuxd_disconnect(fd);
		std::vector<Request> r = sim->requests();
		ASSERT_EQ(r.size(), 1u) << c.name;
		EXPECT_EQ(r[0].messageType, "Connect");
		EXPECT_EQ(r[0].handle, c.handle) << c.name;
		// Port 1234 is 0x04D2. If the simulator did not swap the bytes back, it would record
		// 0xD204, which is 53764.
		EXPECT_EQ(r[0].port, c.port) << c.name << ": the port arrives in network byte order";
		EXPECT_EQ(r[0].result, c.result) << c.name;
	}
	sim->setPortRefused(kLongUdid, kAppPort, false);
	int fd = usbmuxd_connect(longHandle, kAppPort);
	EXPECT_GE(fd, 0) << "refusal lifted";
	if (fd >= 0)
		usbmuxd_disconnect(fd);
}

TEST_F(DevicesimUsbmuxd, RequestsAreRecordedInOrder)
{
	// Three connects and the list request made by handleOf() then make up the four records
	// expected below.
	sim->clearRecords();
	for (int i = 0; i < 3; i++) {
		int fd = usbmuxd_connect(usbHandle, kAppPort);
		ASSERT_GE(fd, 0);
		usbmuxd_disconnect(fd);
	}
	EXPECT_EQ(handleOf(kUsbUdid), usbHandle);
	std::vector<Request> r = sim->requests();
	ASSERT_EQ(r.size(), 4u);
	EXPECT_EQ(sim->countRequests("Connect", kAppPort), 3u);
	EXPECT_EQ(sim->countRequests("Connect", kLockdownPort), 0u);
	EXPECT_EQ(r[0].udid, kUsbUdid);
	EXPECT_EQ(r[3].messageType, "ListDevices");
	for (size_t i = 1; i < r.size(); i++)
		EXPECT_LE(r[i - 1].time, r[i].time);
	// Each connection to the app port counts as a session, even when it is closed at once. The
	// wait is needed because the simulator may see the closes later than the client makes them.
	EXPECT_TRUE(sim->waitFor([](const Simulator &s) { return s.sessions().size() == 3 && s.openSessions() == 0; },
				 5000ms));
}

TEST_F(DevicesimUsbmuxd, AnswersBuidAndHasNoPairRecords)
{
	char *buid = nullptr;
	ASSERT_EQ(usbmuxd_read_buid(&buid), 0);
	ASSERT_NE(buid, nullptr);
	// The text form of a UUID: 32 hex digits and 4 hyphens. The library allocates the string and
	// the caller frees it.
	EXPECT_EQ(std::string(buid).size(), 36u) << buid;
	free(buid);

	char *record = nullptr;
	uint32_t size = 0;
	EXPECT_LT(usbmuxd_read_pair_record(kUsbUdid.c_str(), &record, &size), 0) << "no pairing record";
	// Still the null it was set to, so there is nothing to free after the failure.
	EXPECT_EQ(record, nullptr);
	EXPECT_EQ(sim->countRequests("ReadBUID"), 1u);
	EXPECT_EQ(sim->countRequests("ReadPairRecord"), 1u);
}

TEST_F(DevicesimUsbmuxd, UnavailableDaemonFailsTheListUntilBack)
{
	sim->setUsbmuxdAvailable(false);
	usbmuxd_device_info_t *list = nullptr;
	EXPECT_LT(usbmuxd_get_device_list(&list), 0);
	// Starts as success, so the check below passes only if the tool really reported a failure.
	int status = 0;
	runCommand("idevice_id -l", &status);
	EXPECT_NE(status, 0) << "idevice_id reports the failed list";
	sim->setUsbmuxdAvailable(true);
	ASSERT_EQ(usbmuxd_get_device_list(&list), 3);
	usbmuxd_device_list_free(&list);
}

TEST_F(DevicesimUsbmuxd, ReattachAndDetachShowInListAndEvents)
{
	// The library calls back on a thread of its own while the test reads the vector, so both sides
	// take the mutex.
	struct Events {
		std::mutex m;
		std::vector<std::pair<int, uint32_t>> seen; // event type, handle
	} events;
	usbmuxd_subscription_context_t ctx = nullptr;
	ASSERT_EQ(usbmuxd_events_subscribe(
			  &ctx,
			  [](const usbmuxd_event_t *e, void *user) {
				  auto *ev = static_cast<Events *>(user);
				  std::lock_guard lock(ev->m);
				  ev->seen.push_back({e->event, e->device.handle});
			  },
			  &events),
		  0);
	// Waits up to 5 s for an event and searches all events so far. It therefore shows that an
	// event came, not in which order. The handle tells an earlier attachment of the same device
	// from a later one.
	auto seen = [&](int type, uint32_t handle) {
		return testsupport::waitUntil(
			[&] {
				std::lock_guard lock(events.m);
				return std::find(events.seen.begin(), events.seen.end(),
						 std::make_pair(type, handle)) != events.seen.end();
			},
			5000ms);
	};
	EXPECT_TRUE(seen(UE_DEVICE_ADD, usbHandle)) << "a subscriber first hears of the attached devices";

	uint32_t newHandle = sim->reattach(kUsbUdid);
	EXPECT_NE(newHandle, usbHandle);
	EXPECT_NE(newHandle, longHandle);
	EXPECT_NE(newHandle, networkHandle);
	EXPECT_EQ(handleOf(kUsbUdid), newHandle);
	EXPECT_EQ(usbmuxd_connect(usbHandle, kAppPort), -19) << "the old handle is gone";
	EXPECT_TRUE(seen(UE_DEVICE_REMOVE, usbHandle));
	EXPECT_TRUE(seen(UE_DEVICE_ADD, newHandle));

	sim->detach(kLongUdid);
	EXPECT_EQ(handleOf(kLongUdid), 0u);
	EXPECT_TRUE(seen(UE_DEVICE_REMOVE, longHandle));
	// Reattaching put the USB device at the end, behind the Network device that was attached after
	// it in SetUp().
	EXPECT_EQ(sim->attachedUdids(), (std::vector<std::string>{kNetworkUdid, kUsbUdid})) << "in attach order";
	// Has to happen before events goes out of scope, since the callback writes to it.
	usbmuxd_events_unsubscribe(ctx);
}

TEST_F(DevicesimLockdown, NameRequestAnswersAsConfigured)
{
	struct Case {
		const char *name;
		std::string udid;
		NameReply reply;
		bool refuseLockdown;
		idevice_error_t device;       // idevice_new_with_options
		lockdownd_error_t client;     // lockdownd_client_new
		lockdownd_error_t deviceName; // lockdownd_get_device_name
		std::string value;
	};
	// Each row stops at its first failing step, and the values for later steps are not checked.
	// With the port refused, lockdownd_client_new fails, so that row's deviceName and value play
	// no part.
	const std::vector<Case> cases = {
		{"name", kUsbUdid, NameReply::Name, false, IDEVICE_E_SUCCESS, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS,
		 kName},
		{"error reply", kUsbUdid, NameReply::Error, false, IDEVICE_E_SUCCESS, LOCKDOWN_E_SUCCESS,
		 LOCKDOWN_E_MISSING_VALUE, ""},
		{"lockdown port refused", kLongUdid, NameReply::Name, true, IDEVICE_E_SUCCESS, LOCKDOWN_E_MUX_ERROR,
		 LOCKDOWN_E_SUCCESS, ""},
		{"unknown device", "NOSUCHDEVICE", NameReply::Name, false, IDEVICE_E_NO_DEVICE, LOCKDOWN_E_SUCCESS,
		 LOCKDOWN_E_SUCCESS, ""},
	};
	for (const Case &c : cases) {
		// Both settings are written for every case, so what an earlier row set for the same device
		// does not carry over.
		sim->setNameReply(c.udid, c.reply);
		sim->setPortRefused(c.udid, kLockdownPort, c.refuseLockdown);
		idevice_t device = nullptr;
		ASSERT_EQ(idevice_new_with_options(&device, c.udid.c_str(), IDEVICE_LOOKUP_USBMUX), c.device) << c.name;
		if (!device)
			continue;
		lockdownd_client_t client = nullptr;
		ASSERT_EQ(lockdownd_client_new(device, &client, "devicesim-test"), c.client) << c.name;
		if (client) {
			char *name = nullptr;
			EXPECT_EQ(lockdownd_get_device_name(client, &name), c.deviceName) << c.name;
			// A name that was not delivered is a null pointer, from which a std::string must not
			// be built; it counts as empty.
			EXPECT_EQ(name ? std::string(name) : std::string(), c.value) << c.name;
			free(name);
			lockdownd_client_free(client);
		}
		idevice_free(device);
	}
}

TEST_F(DevicesimLockdown, NoReplyBlocksUntilTheSimulatorGoes)
{
	sim->setNameReply(kUsbUdid, NameReply::NoReply);
	idevice_t device = nullptr;
	ASSERT_EQ(idevice_new_with_options(&device, kUsbUdid.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
	lockdownd_client_t client = nullptr;
	ASSERT_EQ(lockdownd_client_new(device, &client, "devicesim-test"), LOCKDOWN_E_SUCCESS);

	std::atomic<bool> returned{false};
	lockdownd_error_t result = LOCKDOWN_E_SUCCESS;
	std::thread asker([&] {
		char *name = nullptr;
		result = lockdownd_get_device_name(client, &name);
		free(name);
		returned = true;
	});
	ASSERT_TRUE(sim->waitFor([](const Simulator &s) { return s.countValueRequests("DeviceName") == 1; }, 5000ms));
	std::this_thread::sleep_for(300ms);
	EXPECT_FALSE(returned) << "a hung device does not answer";

	// Destroying the simulator closes the connection; the caller gets an
	// error at once instead of waiting out libimobiledevice's 30 s.
	auto t0 = Clock::now();
	sim.reset();
	EXPECT_LT(Clock::now() - t0, 2s) << "the destructor does not wait for the hung request";
	EXPECT_TRUE(testsupport::waitUntil([&] { return returned.load(); }, 5000ms));
	asker.join();
	EXPECT_NE(result, LOCKDOWN_E_SUCCESS);
	lockdownd_client_free(client);
	idevice_free(device);
}

// A daemon that accepts and never answers: each call of the real libraries
// waits (here it is only checked that it has not returned after 300 ms, not
// its own 5 or 10 s), and lifting the fault ends the waiting calls at once.
// (A device list that fails goes on with a Listen request, which the daemon
// answers once it is back, so only the connect is sure to fail.)
TEST_F(DevicesimUsbmuxd, HungDaemonAnswersNothingUntilLifted)
{
	struct Case {
		const char *name;
		std::function<int()> call; // the library's result
		bool fails;                // fails when the fault is lifted
	};
	// usbHandle is a member, which a lambda can reach only through this. The copy lets the connect
	// case capture the plain value.
	const uint32_t handle = usbHandle;
	const std::vector<Case> cases = {
		{"device list",
		 [] {
			 usbmuxd_device_info_t *list = nullptr;
			 const int count = usbmuxd_get_device_list(&list);
			 if (count >= 0)
				 usbmuxd_device_list_free(&list);
			 return count;
		 },
		 false},
		{"connect", [handle] { return usbmuxd_connect(handle, kAppPort); }, true},
		{"device lookup",
		 [] {
			 idevice_t device = nullptr;
			 const int result = idevice_new_with_options(&device, kUsbUdid.c_str(), IDEVICE_LOOKUP_USBMUX);
			 if (device)
				 idevice_free(device);
			 return result;
		 },
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sim->clearRecords();
		// Set before the call starts, so that its first request already goes unanswered.
		sim->setUsbmuxdHung(true);
		std::atomic<bool> returned{false};
		int result = 0;
		std::thread caller([&] {
			result = c.call();
			returned = true;
		});
		// The request is recorded on arrival, without an answer, which makes it possible to wait
		// for it here.
		ASSERT_TRUE(sim->waitFor([&](const Simulator &s) { return !s.requests().empty(); }, 5000ms));
		std::this_thread::sleep_for(300ms);
		EXPECT_FALSE(returned) << "the hung daemon answered";
		const auto requests = sim->requests();
		ASSERT_FALSE(requests.empty());
		EXPECT_FALSE(requests.front().answered);
		if (c.fails) {
			EXPECT_EQ(requests.front().messageType, "Connect");
			EXPECT_EQ(requests.front().handle, handle);
			EXPECT_EQ(requests.front().port, kAppPort);
		}

		// Taken before the fault is lifted, so the time measured includes the lifting itself.
		const auto lifted = Clock::now();
		sim->setUsbmuxdHung(false);
		EXPECT_TRUE(testsupport::waitUntil([&] { return returned.load(); }, 2000ms))
			<< "the waiting call did not end when the daemon came back";
		EXPECT_LT(Clock::now() - lifted, 1000ms);
		caller.join();
		// result is a plain int, read only after join(). For the other two calls either outcome is
		// accepted.
		if (c.fails) {
			EXPECT_LT(result, 0);
		}
	}

	// Answering again.
	usbmuxd_device_info_t *list = nullptr;
	// A new request after the last case shows that the daemon is fully back, and its record, the
	// newest one, is marked as answered.
	ASSERT_EQ(usbmuxd_get_device_list(&list), 3);
	usbmuxd_device_list_free(&list);
	EXPECT_TRUE(sim->requests().back().answered);
}
