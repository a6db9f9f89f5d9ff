// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "simulated_device.hpp"
#include "support/stream_capture.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using portaltest::makeRecord;
using portaltest::SimulatedDevice;

// Checks a Device built from a usbmuxd-style record, then the free function that looks up a
// device's name. The first test feeds the same object a second record and compares what changed
// with what stayed. The second runs a table of cases, each against a fresh simulated device set up
// to answer, refuse, fail or hang, and checks the result code, stored name, elapsed time, error
// output and open descriptors.
TEST(PortalDevice, KeepsAFullLengthUdidAndItAcrossNewRecords)
{
	const std::string udid(43, 'f'); // the longest the 44-byte field holds
	auto record = makeRecord(udid, 7);
	portal::Device device(record);
	EXPECT_EQ(device.udid(), udid);
	EXPECT_EQ(device.udid().size(), 43u);
	EXPECT_EQ(device.handle(), 7u);
	EXPECT_FALSE(device.name().has_value());

	// The name is set before the new record arrives, so the last check shows that updateInfo
	// replaces the handle (7 becomes 12) without clearing the name.
	device.setName("Kitchen iPad");
	record.handle = 12;
	device.updateInfo(record);
	EXPECT_EQ(device.handle(), 12u);
	EXPECT_EQ(device.getInfo().handle, 12u);
	EXPECT_EQ(device.udid(), udid);
	EXPECT_EQ(device.name(), "Kitchen iPad");
}

// The iterator's own descriptor on the directory is counted too; every call includes it, so it
// cancels out when two counts are compared.
size_t openDescriptors()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
		n++;
	return n;
}

// Each result of the lookup against the real libimobiledevice; only -3 writes
// to standard error, and every path leaves nothing open (the leak check of the
// asan build covers the connection and the device handle). A lockdown service
// that never answers costs the time-out, not libimobiledevice's 30 s; an abort
// from another thread ends the wait at once.
TEST(PortalDevice, NameLookupResults)
{
	struct Case {
		const char *name;
		int expected;
		std::function<void(SimulatedDevice &)> arrange;
		std::string lookupUdid; // empty: the simulated device's own
		bool abortWhileWaiting = false;
	};
	auto hang = [](SimulatedDevice &d) {
		d.sim.setNameReply(d.udid, devicesim::NameReply::NoReply);
	};
	const Case cases[] = {
		{"name read", 0, [](SimulatedDevice &) {}, ""},
		{"device unknown to usbmuxd", -1, [](SimulatedDevice &) {}, "00008030-0000000000000000"},
		{"lockdown port refused", -2,
		 [](SimulatedDevice &d) { d.sim.setPortRefused(d.udid, devicesim::kLockdownPort, true); }, ""},
		{"name request fails", -3,
		 [](SimulatedDevice &d) { d.sim.setNameReply(d.udid, devicesim::NameReply::Error); }, ""},
		{"lockdown never answers", -3, hang, ""},
		{"aborted while waiting for the answer", -4, hang, "", true},
	};
	constexpr auto kTimeout = 400ms;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SimulatedDevice device;
		c.arrange(device);
		// Counted after the simulator is up and arranged, so that descriptors it already holds are
		// not taken for leaks.
		const size_t descriptorsBefore = openDescriptors();
		const std::string udid = c.lookupUdid.empty() ? device.udid : c.lookupUdid;

		portal::Interrupt abort;
		std::thread aborter;
		// Waiting for the GetValue request places the interrupt after the lookup has asked for the
		// name, not before it has connected.
		if (c.abortWhileWaiting)
			aborter = std::thread([&] {
				device.sim.waitFor(
					[](const devicesim::Simulator &s) { return s.countRequests("GetValue") >= 1; },
					3s);
				abort.interrupt();
			});
		char *name = nullptr;
		int result;
		std::string errors;
		std::chrono::steady_clock::duration took;
		{
			testsupport::StreamCapture err(2);
			const auto start = std::chrono::steady_clock::now();
			result = portal::getDeviceName(udid.c_str(), &name, kTimeout, &abort);
			took = std::chrono::steady_clock::now() - start;
			errors = err.text();
		}
		// Joined before the checks: a failed ASSERT_NE returns from the test, and destroying a
		// joinable std::thread calls std::terminate.
		if (aborter.joinable())
			aborter.join();
		EXPECT_EQ(result, c.expected);
		if (c.expected == 0) {
			ASSERT_NE(name, nullptr);
			EXPECT_STREQ(name, "Simulated iPhone");
			free(name);
		} else {
			EXPECT_EQ(name, nullptr) << "a failed lookup stores nothing";
		}
		EXPECT_LT(took, kTimeout + 1s) << "the lookup outlived its time-out";
		// Finishing under 400 ms tells an abort from a wait that simply ran out.
		if (c.abortWhileWaiting) {
			EXPECT_LT(took, kTimeout) << "the abort did not end the wait";
		}
		EXPECT_EQ(errors, c.expected == -3 ? "ERROR: Could not get device name!\n" : "");
		// Polled, since a descriptor may close shortly after the lookup returns.
		EXPECT_TRUE(testsupport::waitUntil([&] { return openDescriptors() <= descriptorsBefore; }, 2000ms))
			<< openDescriptors() - descriptorsBefore << " descriptors left open";
	}
}

} // namespace
