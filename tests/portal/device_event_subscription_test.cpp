// SPDX-License-Identifier: GPL-2.0-or-later
// usbmuxd's device events through a Listen connection of our own, against the
// device simulator: what is reported and when, a daemon that exits and comes
// back, one that refuses Listen, and a wake that ends every wait. The
// subscription is served by its owner's thread; here a thread of the test
// serves it as the device manager's polling thread does, between pauses of
// its own.

#include "portal/device_event_subscription.hpp"
#include "portal/usbmuxd_address.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/wait.hpp"

#include <devicesim/simulator.hpp>

namespace {

using namespace std::chrono_literals;
using portal::DeviceEventSubscription;
using portal::UsbmuxdAddress;
using Clock = std::chrono::steady_clock;
using Event = DeviceEventSubscription::Event;

const std::string kA = "00008030-000A00000000001A";

TEST(PortalUsbmuxdAddress, ReadLikeLibusbmuxdReadsIt)
{
	struct Case {
		const char *setting; // USBMUXD_SOCKET_ADDRESS, null: unset
		UsbmuxdAddress::Kind kind;
		std::string path, host, port;
	};
	const std::string fallback = UsbmuxdAddress::kDefaultSocket;
	const Case cases[] = {
		{nullptr, UsbmuxdAddress::Unix, fallback, "", ""},
		{"UNIX:/tmp/sim/usbmuxd.sock", UsbmuxdAddress::Unix, "/tmp/sim/usbmuxd.sock", "", ""},
		{"unix:/tmp/sim/usbmuxd.sock", UsbmuxdAddress::Unix, fallback, "", ""}, // the prefix is case-sensitive
		{"/tmp/sim/usbmuxd.sock", UsbmuxdAddress::Unix, fallback, "", ""},      // a bare path is ignored
		{"27015", UsbmuxdAddress::Unix, fallback, "", ""},                      // so is a bare number
		{"127.0.0.1:27015", UsbmuxdAddress::Tcp, "", "127.0.0.1", "27015"},
		{"[::1]:27015", UsbmuxdAddress::Tcp, "", "::1", "27015"},
		{"localhost:27015", UsbmuxdAddress::Tcp, "", "localhost", "27015"},
		{"localhost:port", UsbmuxdAddress::Unix, fallback, "", ""},
	};
	for (const Case &c : cases) {
		const UsbmuxdAddress got = UsbmuxdAddress::fromSetting(c.setting);
		UsbmuxdAddress want;
		want.kind = c.kind;
		want.path = c.path;
		want.host = c.host;
		want.port = c.port;
		EXPECT_EQ(got, want) << (c.setting ? c.setting : "(unset)") << " gave " << got.path << got.host << ":"
				     << got.port;
	}
}

// What the subscription reported, with when.
struct Recorder {
	std::mutex mutex;
	std::vector<std::pair<Event, Clock::time_point>> seen;

	void operator()(Event e)
	{
		std::lock_guard lock(mutex);
		seen.push_back({e, Clock::now()});
	}
	std::vector<Event> events()
	{
		std::lock_guard lock(mutex);
		std::vector<Event> out;
		for (const auto &[e, t] : seen)
			out.push_back(e);
		return out;
	}
	size_t count(Event e)
	{
		std::lock_guard lock(mutex);
		return size_t(std::count_if(seen.begin(), seen.end(), [&](const auto &s) { return s.first == e; }));
	}
	// When the n-th (from 1) event of that kind came.
	std::optional<Clock::time_point> waitFor(Event e, size_t n, std::chrono::milliseconds timeout)
	{
		std::optional<Clock::time_point> at;
		testsupport::waitUntil(
			[&] {
				std::lock_guard lock(mutex);
				size_t k = 0;
				for (const auto &[kind, t] : seen)
					if (kind == e && ++k == n)
						at = t;
				return at.has_value();
			},
			timeout);
		return at;
	}
};

struct Fixture {
	devicesim::Simulator sim;
	Recorder recorder;

	Fixture() { setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1); }
	void attach()
	{
		devicesim::DeviceConfig config;
		config.udid = kA;
		config.stream.video = devicesim::StreamConfig::Video::None;
		config.stream.audio = devicesim::StreamConfig::Audio::None;
		sim.attach(config);
	}
	// The subscription and the thread that serves it, in rounds of 100 ms
	// as the device manager serves it between refreshes; destroying it wakes
	// the thread and joins it.
	struct Served {
		explicit Served(Recorder &recorder) : subscription([&recorder](Event e) { recorder(e); })
		{
			thread = std::thread([this] {
				while (!stopping)
					subscription.serveUntil(Clock::now() + 100ms);
			});
		}
		~Served()
		{
			stopping = true;
			subscription.wake();
			thread.join();
		}
		bool isListening() const { return subscription.isListening(); }

		DeviceEventSubscription subscription;
		std::atomic<bool> stopping{false};
		std::thread thread;
	};

	std::unique_ptr<Served> subscribe() { return std::make_unique<Served>(recorder); }
};

TEST(PortalDeviceEventSubscription, ReportsAttachAndDetachAsTheyHappenWithoutPolling)
{
	Fixture f;
	f.attach();
	auto events = f.subscribe();
	ASSERT_TRUE(f.recorder.waitFor(Event::Attached, 1, 2000ms)) << "the present device";
	EXPECT_EQ(f.recorder.events(), (std::vector<Event>{Event::Listening, Event::Attached}));
	EXPECT_TRUE(events->isListening());

	const auto detached = Clock::now();
	f.sim.detach(kA);
	const auto removal = f.recorder.waitFor(Event::Detached, 1, 2000ms);
	ASSERT_TRUE(removal);
	EXPECT_LT(*removal - detached, 500ms);
	const auto attached = Clock::now();
	f.attach();
	const auto addition = f.recorder.waitFor(Event::Attached, 2, 2000ms);
	ASSERT_TRUE(addition);
	EXPECT_LT(*addition - attached, 500ms);

	// One Listen, and nothing asked again while the daemon has nothing to say.
	std::this_thread::sleep_for(1500ms);
	EXPECT_EQ(f.sim.countRequests("Listen"), 1u);
	EXPECT_EQ(f.sim.requests().size(), 1u);
}

TEST(PortalDeviceEventSubscription, DaemonThatExitsIsFoundAgainWhenItComesBack)
{
	Fixture f;
	f.attach();
	auto events = f.subscribe();
	ASSERT_TRUE(f.recorder.waitFor(Event::Attached, 1, 2000ms));
	// A daemon that ran for a while (one that drops Listen at once is asked
	// again only a second later).
	std::this_thread::sleep_for(1000ms);

	f.sim.stopUsbmuxd();
	ASSERT_TRUE(f.recorder.waitFor(Event::Lost, 1, 2000ms));
	EXPECT_FALSE(events->isListening());
	std::this_thread::sleep_for(500ms); // away for a while: several attempts find no socket

	const auto back = Clock::now();
	f.sim.startUsbmuxd();
	const auto listening = f.recorder.waitFor(Event::Listening, 2, 2000ms);
	ASSERT_TRUE(listening) << "the daemon that came back was not found";
	EXPECT_LT(*listening - back, 300ms) << "found only after " << (*listening - back) / 1ms << " ms";
	EXPECT_TRUE(f.recorder.waitFor(Event::Attached, 2, 2000ms)) << "its device";
	EXPECT_EQ(f.sim.countRequests("Listen"), 2u) << "one Listen per daemon";
}

// libusbmuxd's own monitor asks such a daemon thousands of times a second.
TEST(PortalDeviceEventSubscription, DaemonThatRefusesListenIsAskedOnceASecond)
{
	Fixture f;
	f.attach();
	f.sim.setUsbmuxdAvailable(false); // accepts connections, answers nothing
	auto events = f.subscribe();
	std::this_thread::sleep_for(2500ms);
	const size_t asked = f.sim.countRequests("Listen");
	EXPECT_GE(asked, 1u);
	EXPECT_LE(asked, 4u) << "asked " << asked << " times in 2.5 s";
	EXPECT_EQ(f.recorder.count(Event::Listening), 0u);

	f.sim.setUsbmuxdAvailable(true);
	EXPECT_TRUE(f.recorder.waitFor(Event::Attached, 1, 3000ms)) << "Listen once the daemon answers";
}

TEST(PortalDeviceEventSubscription, WakeEndsTheServingAtOnceWhateverItWaitsFor)
{
	struct Case {
		const char *name;
		std::function<void(Fixture &)> arrange;
	};
	const Case cases[] = {
		{"listening",
		 [](Fixture &) {
		 }},
		{"daemon absent",
		 [](Fixture &f) {
			 f.sim.stopUsbmuxd();
		 }},
		{"daemon refusing",
		 [](Fixture &f) {
			 f.sim.setUsbmuxdAvailable(false);
		 }},
	};
	for (const Case &c : cases) {
		Fixture f;
		f.attach();
		c.arrange(f);
		auto events = f.subscribe();
		std::this_thread::sleep_for(300ms);
		const size_t before = f.recorder.events().size();
		const auto start = Clock::now();
		events.reset();
		EXPECT_LT(Clock::now() - start, 500ms) << c.name;
		f.sim.setUsbmuxdAvailable(true);
		if (!f.sim.usbmuxdRunning())
			f.sim.startUsbmuxd();
		f.sim.detach(kA);
		std::this_thread::sleep_for(200ms);
		EXPECT_EQ(f.recorder.events().size(), before) << c.name << ": an event after the destructor";
	}
}

} // namespace
