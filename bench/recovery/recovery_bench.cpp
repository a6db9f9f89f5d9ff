// SPDX-License-Identifier: GPL-2.0-or-later
// How fast the picture comes back: the built module in the real libobs (the
// OBS test host, under X), fed by the device simulator through the real
// libusbmuxd and libimobiledevice. For each kind of interruption, over a
// number of trials, the time from the event to the first program picture
// that carries a frame number of the new stream:
//
//   re-attach      the device is unplugged (and the source has noticed),
//                  then plugged in again: from the plug-in
//   app back       the app closes its stream and listens again at once:
//                  from the close
//   usbmuxd back   the daemon exits, stays away a while, and starts again on
//                  the same socket: from its start
//
// and the usbmuxd requests per minute while the picture runs undisturbed.
// Trials are spaced by a random pause, so that they fall at every phase of
// the source's own once-a-second clocks.
//
//   DISPLAY=... bench-recovery [--trials N] [--idle-seconds S]

#include "devicesim/simulator.hpp"
#include "devicesim/test_pattern.hpp"
#include "obshost/host.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <obs.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kFps = 30;
const char *const kUdid = "00008101-000A1B2C3D4E5F01";
// A trial whose picture is not back by then counts as failed.
constexpr auto kRecoveryTimeout = 5s;

// Every program frame's number and arrival, from the host's frame listener
// (libobs's video output thread).
class ProgramWatch {
public:
	void onFrame(const obshost::Frame &frame)
	{
		const auto n =
			devicesim::readFrameNumber(frame.y.data(), static_cast<int>(frame.width),
						   static_cast<int>(frame.width), static_cast<int>(frame.height));
		if (!n)
			return;
		std::lock_guard lock(mutex);
		seen.push_back({Clock::time_point(std::chrono::nanoseconds(frame.arrivalNs)), *n});
	}

	// When the first frame numbered above `number` arrived at or after `since`.
	std::optional<Clock::time_point> firstAbove(uint32_t number, Clock::time_point since)
	{
		std::lock_guard lock(mutex);
		for (const auto &[arrival, n] : seen)
			if (arrival >= since && n > number)
				return arrival;
		return std::nullopt;
	}

	std::optional<Clock::time_point> waitAbove(uint32_t number, Clock::time_point since,
						   std::chrono::milliseconds timeout)
	{
		const auto deadline = Clock::now() + timeout;
		for (;;) {
			if (auto arrival = firstAbove(number, since))
				return arrival;
			if (Clock::now() >= deadline)
				return std::nullopt;
			std::this_thread::sleep_for(2ms);
		}
	}

private:
	std::mutex mutex;
	std::vector<std::pair<Clock::time_point, uint32_t>> seen;
};

// One interruption: when its event happened and the last frame number of the
// stream it ended (the picture is back with the first frame above it).
struct Interruption {
	Clock::time_point event;
	uint32_t lastOldFrame;
};

struct Figures {
	std::vector<double> ms;
	int failed = 0;
};

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	// Nearest rank.
	size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
	return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

class Bench {
public:
	Bench() : rng(std::random_device{}()) {}

	bool setUp()
	{
		setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);
		host = std::make_unique<obshost::Host>(obshost::HostOptions{kWidth, kHeight, kFps, 48000});
		if (!host->ok() || !host->loadModule(LUMAVEY_MODULE_PATH, LUMAVEY_MODULE_DATA_PATH))
			return false;
		host->setKeepFrames(4);
		host->setFrameListener([this](const obshost::Frame &frame) { watch.onFrame(frame); });
		sim.attach(device());
		obs_data_t *settings = obs_data_create();
		obs_data_set_string(settings, "setting_device_uuid", kUdid);
		source = host->createSource("lumavey-source", "camera", settings);
		obs_data_release(settings);
		if (!source)
			return false;
		host->setProgram(source);
		return watch.waitAbove(0, Clock::now() - 1s, 5000ms).has_value();
	}

	void tearDown()
	{
		host->setFrameListener({});
		host.reset();
	}

	// Requests per minute by type while nothing happens.
	std::map<std::string, double> idleRequests(int seconds)
	{
		std::this_thread::sleep_for(2s); // the start-up's own requests are through
		const auto from = Clock::now();
		std::this_thread::sleep_for(std::chrono::seconds(seconds));
		const auto to = Clock::now();
		std::map<std::string, double> perMinute;
		for (const auto &request : sim.requests())
			if (request.time >= from && request.time < to)
				perMinute[request.messageType] += 60.0 / seconds;
		return perMinute;
	}

	Figures run(const char *name, int trials, const std::function<Interruption()> &interrupt)
	{
		Figures figures;
		for (int i = 0; i < trials; i++) {
			// A random phase against the source's clocks, with the picture
			// running for a second at least.
			std::this_thread::sleep_for(std::chrono::milliseconds(1000 + pause(rng)));
			const Interruption what = interrupt();
			const auto back = watch.waitAbove(what.lastOldFrame, what.event, kRecoveryTimeout);
			if (!back) {
				figures.failed++;
				fprintf(stderr, "%s trial %d: no picture within %lld ms\n", name, i,
					static_cast<long long>(kRecoveryTimeout / 1ms));
				recover();
				continue;
			}
			figures.ms.push_back(std::chrono::duration<double, std::milli>(*back - what.event).count());
		}
		return figures;
	}

	// The interruptions.

	Interruption reattach()
	{
		const size_t stream = openStream();
		const auto detached = Clock::now();
		sim.detach(kUdid);
		const uint32_t last = lastFrameOf(stream);
		// The source has noticed once a device list asked for after the
		// detach has been answered.
		sim.waitFor(
			[&](const devicesim::Simulator &s) {
				for (const auto &request : s.requests())
					if (request.messageType == "ListDevices" && request.time > detached)
						return true;
				return false;
			},
			3000ms);
		// Then a random phase against the source's once-a-second poll.
		std::this_thread::sleep_for(std::chrono::milliseconds(50 + pause(rng)));
		const auto event = Clock::now();
		sim.attach(device());
		return {event, last};
	}

	Interruption appBack()
	{
		const size_t stream = openStream();
		const auto event = Clock::now();
		sim.closeStreams(kUdid, false);
		return {event, lastFrameOf(stream)};
	}

	Interruption usbmuxdBack()
	{
		const size_t stream = openStream();
		sim.stopUsbmuxd();
		const uint32_t last = lastFrameOf(stream);
		// Long enough for the source to notice it gone, at a random phase.
		std::this_thread::sleep_for(std::chrono::milliseconds(1100 + pause(rng)));
		const auto event = Clock::now();
		sim.startUsbmuxd();
		return {event, last};
	}

private:
	static devicesim::DeviceConfig device()
	{
		devicesim::DeviceConfig d;
		d.udid = kUdid;
		d.name = "Bench iPhone";
		d.stream.width = kWidth;
		d.stream.height = kHeight;
		d.stream.fps = kFps;
		d.stream.bitrateKbps = 1500;
		d.stream.keyframeInterval = kFps;
		return d;
	}

	// Which record is the stream open now.
	size_t openStream() const
	{
		const auto sessions = sim.sessions(kUdid);
		for (size_t i = sessions.size(); i-- > 0;)
			if (!sessions[i].closed)
				return i;
		return sessions.size();
	}

	// Waits for that stream to close; the last frame number it sent. A new
	// stream may already be sending: its frames come after the close.
	uint32_t lastFrameOf(size_t stream)
	{
		std::optional<Clock::time_point> closed;
		sim.waitFor(
			[&](const devicesim::Simulator &s) {
				const auto sessions = s.sessions(kUdid);
				if (stream < sessions.size())
					closed = sessions[stream].closed;
				return closed.has_value();
			},
			3000ms);
		uint32_t last = 0;
		for (const auto &frame : sim.sentFrames(kUdid))
			if (!closed || frame.sent <= *closed)
				last = std::max(last, frame.frameNumber);
		return last;
	}

	// After a failed trial: everything back to normal before the next one.
	void recover()
	{
		if (!sim.usbmuxdRunning())
			sim.startUsbmuxd();
		if (sim.attachedUdids().empty())
			sim.attach(device());
		watch.waitAbove(0, Clock::now(), 10000ms);
	}

	devicesim::Simulator sim;
	std::unique_ptr<obshost::Host> host;
	obs_source_t *source = nullptr;
	ProgramWatch watch;
	std::mt19937 rng;
	std::uniform_int_distribution<int> pause{0, 999};
};

void report(const char *name, const Figures &f)
{
	printf("%-14s n=%zu failed=%d  p50 %6.0f ms  p99 %6.0f ms  max %6.0f ms\n", name, f.ms.size(), f.failed,
	       percentile(f.ms, 50), percentile(f.ms, 99),
	       f.ms.empty() ? 0.0 : *std::max_element(f.ms.begin(), f.ms.end()));
	fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	int trials = 20;
	int idleSeconds = 30;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (std::strcmp(argv[i], "--trials") == 0)
			trials = std::max(1, std::atoi(argv[i + 1]));
		else if (std::strcmp(argv[i], "--idle-seconds") == 0)
			idleSeconds = std::max(1, std::atoi(argv[i + 1]));
	}
	if (!getenv("DISPLAY")) {
		fprintf(stderr, "bench-recovery needs an X display (source scripts/xvfb.sh; start_xvfb)\n");
		return 2;
	}

	Bench bench;
	if (!bench.setUp()) {
		fprintf(stderr, "bench-recovery: no picture at start\n");
		return 1;
	}

	const auto idle = bench.idleRequests(idleSeconds);
	double total = 0;
	printf("usbmuxd requests per minute while idle (over %d s):", idleSeconds);
	for (const auto &[type, n] : idle) {
		printf(" %s %.0f", type.c_str(), n);
		total += n;
	}
	printf("; total %.0f\n", total);
	fflush(stdout);

	report("re-attach", bench.run("re-attach", trials, [&] { return bench.reattach(); }));
	report("app back", bench.run("app back", trials, [&] { return bench.appBack(); }));
	report("usbmuxd back", bench.run("usbmuxd back", trials, [&] { return bench.usbmuxdBack(); }));
	bench.tearDown();
	return 0;
}
