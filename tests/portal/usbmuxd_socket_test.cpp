// SPDX-License-Identifier: GPL-2.0-or-later
// The owner of a usbmuxd socket, on sockets the real libusbmuxd opens to the
// simulated device's app port: however the owner ends, the app sees the
// connection closed by us exactly when the owner lets go of it.

#include "portal/usbmuxd_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "simulated_device.hpp"

namespace {

using namespace std::chrono_literals;
using portal::UsbmuxdSocket;
using portaltest::SimulatedDevice;

// The simulator's last session to the app port, once its state is `closed`.
bool lastSessionClosed(const SimulatedDevice &device, bool closed, std::chrono::milliseconds within)
{
	return device.sim.waitFor(
		[&](const devicesim::Simulator &s) {
			auto sessions = s.sessions(device.udid);
			return !sessions.empty() && sessions.back().closed.has_value() == closed &&
			       (!closed || sessions.back().closedByPeer);
		},
		within);
}

struct EndCase {
	const char *name;
	// Ends the owner's hold on the socket; the socket must then be closed.
	std::function<void(std::optional<UsbmuxdSocket> &owner)> end;
};

class PortalUsbmuxdSocket : public testing::TestWithParam<EndCase> {};

TEST_P(PortalUsbmuxdSocket, ClosesTheConnectionWhenTheOwnerLetsGo)
{
	SimulatedDevice device;
	std::optional<UsbmuxdSocket> owner;
	owner.emplace(device.connectApp());
	ASSERT_TRUE(owner->valid());
	ASSERT_TRUE(lastSessionClosed(device, false, 3000ms)) << "the app never saw the connection";

	GetParam().end(owner);
	EXPECT_TRUE(lastSessionClosed(device, true, 3000ms)) << GetParam().name << " left the connection open";
}

INSTANTIATE_TEST_SUITE_P(Ends, PortalUsbmuxdSocket,
			 testing::Values(EndCase{"destroyed",
						 [](std::optional<UsbmuxdSocket> &owner) {
							 owner.reset();
						 }},
					 EndCase{"closed",
						 [](std::optional<UsbmuxdSocket> &owner) {
							 EXPECT_FALSE(owner->close());
							 EXPECT_FALSE(owner->valid());
							 EXPECT_FALSE(owner->close())
								 << "a second close has nothing to close";
						 }},
					 EndCase{"moved out, then the new owner destroyed",
						 [](std::optional<UsbmuxdSocket> &owner) {
							 std::optional<UsbmuxdSocket> taken(std::move(*owner));
							 EXPECT_FALSE(owner->valid());
							 owner.reset(); // the empty one: closes nothing
							 EXPECT_TRUE(taken->valid());
							 taken.reset();
						 }},
					 EndCase{"assigned over",
						 [](std::optional<UsbmuxdSocket> &owner) {
							 *owner = UsbmuxdSocket();
						 }}),
			 [](const testing::TestParamInfo<EndCase> &info) {
				 std::string name;
				 for (const char *c = info.param.name; *c; c++)
					 if (std::isalnum(static_cast<unsigned char>(*c)))
						 name += *c;
				 return name;
			 });

TEST(PortalUsbmuxdSocketRelease, LeavesTheConnectionOpenAndAnErrorIsNoSocket)
{
	SimulatedDevice device;
	int released = -1;
	{
		UsbmuxdSocket owner(device.connectApp());
		ASSERT_TRUE(owner.valid());
		released = owner.release();
		EXPECT_FALSE(owner.valid());
	}
	ASSERT_TRUE(lastSessionClosed(device, false, 3000ms));
	// Still open a while after the owner went: the number is the caller's now.
	EXPECT_FALSE(lastSessionClosed(device, true, 300ms));
	usbmuxd_disconnect(released);
	EXPECT_TRUE(lastSessionClosed(device, true, 3000ms));

	// usbmuxd_connect's error result (a negative errno) is no socket.
	UsbmuxdSocket failed(-111);
	EXPECT_FALSE(failed.valid());
	EXPECT_FALSE(failed.close());
}

} // namespace
