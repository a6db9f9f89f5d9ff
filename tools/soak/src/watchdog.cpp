// SPDX-License-Identifier: GPL-2.0-or-later
#include "watchdog.hpp"

#include "callback_timer.hpp"
#include "thread_dump.hpp"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace soak {

namespace {

// Runs a thread that wakes every tick, checks rendering and callbacks, and samples memory and
// prints status when those are due. The mutex guards the stop flag and the stall figures that
// summary reads from other threads; it is held while waiting and dropped for the checks. A stall
// is a state with a start and an end: it is reported once when it begins and noted once when
// frames return.
constexpr auto kTick = std::chrono::milliseconds(100);
// The first frame may take this long after the start (module load, first source).
constexpr auto kFirstFrameAllowance = std::chrono::seconds(10);

} // namespace

Watchdog::Watchdog(const ProgramMonitor &monitor, FailureLog &failures, RssSampler &rss, ActivityLog &activity,
		   const Options &options, std::function<std::string()> status)
	: monitor(monitor),
	  failures(failures),
	  rss(rss),
	  activity(activity),
	  options(options),
	  status(std::move(status))
{
}

Watchdog::~Watchdog()
{
	stop();
}

void Watchdog::start()
{
	thread = std::thread([this] { run(); });
}

// The flag is set under the mutex so that the thread cannot miss it between testing it and going
// to sleep. A second call finds nothing to join, so the destructor may follow an explicit stop.
void Watchdog::stop()
{
	{
		std::lock_guard lock(mutex);
		stopping = true;
	}
	wake.notify_all();
	if (thread.joinable())
		thread.join();
}

void Watchdog::run()
{
	const auto begin = Clock::now();
	auto nextSample = begin;
	auto nextStatus = begin + options.statusEvery;
	std::unique_lock lock(mutex);
	// A timeout with the flag still clear returns false and runs one tick; a set flag returns true
	// and ends the loop.
	while (!wake.wait_for(lock, kTick, [this] { return stopping; })) {
		// The checks lock this same mutex, which is not recursive, so holding it here would
		// deadlock.
		lock.unlock();
		const auto now = Clock::now();
		if (monitor.frames() > 0 || now - begin > kFirstFrameAllowance)
			checkRendering(now);
		checkCallbacks();
		if (now >= nextSample) {
			rss.sample();
			if (auto message = rss.exceeded(options.rssGrowthMb))
				failures.report("rss", *message);
			// Advances from the planned time, not from now, so a late tick does not shift the
			// later samples.
			nextSample += std::chrono::seconds(1);
		}
		if (options.statusEvery.count() > 0 && now >= nextStatus) {
			failures.print(status() + "\n");
			nextStatus += options.statusEvery;
		}
		lock.lock();
	}
}

void Watchdog::checkRendering(Clock::time_point now)
{
	const auto last = monitor.lastFrame();
	const double gap = std::chrono::duration<double>(now - last).count();
	if (now - last <= options.renderGap) {
		{
			std::lock_guard lock(mutex);
			longestGap = std::max(longestGap, gap);
		}
		// The length is taken between frame times, not tick times: a last frame at 10.0 s and a
		// newest one at 13.2 s give 3.20 s, whenever the tick ran.
		if (stalled) {
			// The gap ended with the frame that just came.
			const double took = std::chrono::duration<double>(last - stallFrom).count();
			char text[96];
			snprintf(text, sizeof(text), "rendering resumed after %.2f s without a program frame", took);
			activity.note("watch", text);
			std::lock_guard lock(mutex);
			longestGap = std::max(longestGap, took);
			stalled = false;
		}
		return;
	}
	// A stall in progress has already been reported; its full length is recorded when it ends.
	if (stalled)
		return;
	{
		std::lock_guard lock(mutex);
		stalled = true;
		stallFrom = last;
		stalls++;
		longestGap = std::max(longestGap, gap);
	}
	// On Linux the process id is also the main thread's id. A name that is not found gives 0,
	// which ThreadDump::describe skips.
	std::vector<pid_t> threads = {ThreadDump::threadOf("libobs: graphic"), ThreadDump::threadOf("video-io: video"),
				      getpid()};
	for (const auto &call : CallbackTimer::instance().running())
		threads.push_back(call.thread);
	char text[160];
	snprintf(text, sizeof(text), "the host rendered no program frame for %.2f s (the bound is %.2f s)", gap,
		 options.renderGap.count() / 1000.0);
	failures.report("render", text, threads);
}

void Watchdog::checkCallbacks()
{
	CallbackTimer &timer = CallbackTimer::instance();
	for (const auto &call : timer.overdue()) {
		char text[200];
		snprintf(text, sizeof(text), "the module's %s callback for %s has run for %.2f s on thread %d (%s)",
			 call.callback.c_str(), call.source.c_str(),
			 std::chrono::duration<double>(Clock::now() - call.since).count(), call.thread,
			 call.thread == getpid() ? "the soak's main thread" : "a libobs thread");
		failures.report("callback", text, {call.thread});
	}
	// These callbacks have already returned, so there is no stack to ask for, unlike the overdue
	// ones above.
	for (const auto &done : timer.takeSlowFinished()) {
		char text[200];
		snprintf(text, sizeof(text), "the module's %s callback for %s ran for %.2f s (the bound is %.2f s)",
			 done.call.callback.c_str(), done.call.source.c_str(), done.seconds,
			 options.slowCallback.count() / 1000.0);
		failures.report("callback", text);
	}
}

std::string Watchdog::summary() const
{
	std::lock_guard lock(mutex);
	char text[160];
	snprintf(text, sizeof(text), "  rendering: %llu stalls longer than %.2f s, longest gap %.2f s%s\n",
		 static_cast<unsigned long long>(stalls), options.renderGap.count() / 1000.0, longestGap,
		 stalled ? " (one still in progress at the end)" : "");
	return text;
}

} // namespace soak
