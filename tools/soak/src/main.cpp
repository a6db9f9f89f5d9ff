// SPDX-License-Identifier: GPL-2.0-or-later
// soak: the built obs-lumavey-source module in the real libobs (the OBS test
// host, headless under X) with the device simulator beside it (in a process
// of its own by default), for minutes or hours: random faults on the devices,
// random actions on the sources, and checks on everything that reaches the
// program (see --help).

#include "activity_log.hpp"
#include "callback_timer.hpp"
#include "device_set.hpp"
#include "expectations.hpp"
#include "failure_log.hpp"
#include "fault_injector.hpp"
#include "obs_log.hpp"
#include "options.hpp"
#include "phase_plan.hpp"
#include "program_monitor.hpp"
#include "rss_sampler.hpp"
#include "source_churn.hpp"
#include "thread_dump.hpp"
#include "watchdog.hpp"

#include "simulator/in_process_simulator.hpp"
#include "simulator/simulator_process.hpp"

#include "obshost/host.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <unistd.h>

using namespace soak;

namespace {

// Teardown (sources, libobs, simulator) must end within this.
constexpr auto kTeardownBound = std::chrono::seconds(60);

std::atomic<bool> interrupted{false};

void onSignal(int)
{
	interrupted = true;
}

// The soak's own output keeps the original standard output; the module's
// lines on standard output go to a file (or nowhere).
FILE *takeStandardOutput(const std::string &moduleOutput)
{
	fflush(stdout);
	const int ours = dup(STDOUT_FILENO);
	FILE *out = ours >= 0 ? fdopen(ours, "w") : nullptr;
	if (!out)
		return stdout;
	const int sink = open(moduleOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (sink >= 0) {
		dup2(sink, STDOUT_FILENO);
		close(sink);
	} else {
		fprintf(stderr, "soak: cannot write %s; the module's output stays on standard output\n",
			moduleOutput.c_str());
	}
	return out;
}

// Ends the process when teardown hangs; cancelled when it is done.
class TeardownGuard {
public:
	TeardownGuard(FailureLog &failures, const ObsLog &log) : failures(failures), log(log)
	{
		thread = std::thread([this] { run(); });
	}
	~TeardownGuard()
	{
		{
			std::lock_guard lock(mutex);
			done = true;
		}
		wake.notify_all();
		thread.join();
	}
	TeardownGuard(const TeardownGuard &) = delete;
	TeardownGuard &operator=(const TeardownGuard &) = delete;

private:
	void run()
	{
		std::unique_lock lock(mutex);
		if (wake.wait_for(lock, kTeardownBound, [this] { return done; }))
			return;
		lock.unlock();
		failures.report("teardown", "teardown did not end within 60 s",
				{ThreadDump::threadOf("libobs: graphic"), getpid()});
		failures.print("last libobs log lines:\n" + log.tail(30) + "result: FAIL\n");
		_exit(1);
	}

	FailureLog &failures;
	const ObsLog &log;
	std::mutex mutex;
	std::condition_variable wake;
	bool done = false;
	std::thread thread;
};

std::string faultList(const Options &o)
{
	std::string s;
	for (Fault f : o.faults)
		s += std::string(s.empty() ? "" : ",") + name(f);
	return s.empty() ? "none" : s;
}

} // namespace

int main(int argc, char **argv)
{
	int exitCode = 0;
	const std::optional<Options> parsed = parseOptions(argc, argv, &exitCode);
	if (!parsed)
		return exitCode;
	const Options &options = *parsed;
	if (!getenv("DISPLAY")) {
		fprintf(stderr, "soak: needs an X display (DISPLAY): source scripts/xvfb.sh; start_xvfb\n");
		return 2;
	}

	// The simulator's encoders report their statistics at the info level;
	// the decoders' errors still show.
	av_log_set_level(AV_LOG_ERROR);
	const DeviceSet devices(options.devices);
	std::vector<devicesim::DeviceConfig> configs;
	for (int d = 0; d < devices.size(); ++d)
		configs.push_back(devices.config(d));
	// The simulator's process is forked first, while this one has no other
	// thread. It goes at the end of the run, after libobs.
	std::unique_ptr<SimulatorControl> sim;
	SimulatorProcess *process = nullptr;
	if (options.simulatorInProcess) {
		sim = std::make_unique<InProcessSimulator>(configs);
	} else {
		auto forked = std::make_unique<SimulatorProcess>(configs);
		if (!forked->ok()) {
			fprintf(stderr, "soak: %s\n", forked->error().c_str());
			return 2;
		}
		process = forked.get();
		sim = std::move(forked);
	}

	FILE *out = takeStandardOutput(options.moduleOutput);
	ThreadDump::install();
	signal(SIGINT, onSignal);
	signal(SIGTERM, onSignal);

	const auto start = Clock::now();
	const PhasePlan plan(start, options);
	ActivityLog activity(start);
	FailureLog failures(out, activity, options.keepGoing);
	if (process) {
		// Without its simulator the run checks nothing more: it ends.
		process->setFailureHandler([&failures](const std::string &message) {
			failures.report("simulator", message);
			failures.requestStop();
		});
	}
	// A name lookup that hangs holds the module's device list for up to 30 s.
	const Ms lookupLag = options.faults.count(Fault::NameHang) ? Ms(35000) : Ms(3000);

	failures.print(
		"soak: seed " + std::to_string(options.seed) + ", " + std::to_string(options.duration.count()) +
		" s, " + std::to_string(devices.size()) + " devices, up to " + std::to_string(options.maxSources) +
		" sources, " + std::to_string(plan.calms()) + " calms, " +
		(process ? "simulator in process " + std::to_string(process->pid()) : "simulator in this process") +
		"\n  faults: " + faultList(options) + "\n  replay: " + options.replayCommand(argv[0]) + "\n");

	if (!options.artifacts.empty()) {
		std::error_code error;
		std::filesystem::create_directories(options.artifacts, error);
	}
	ObsLog obsLog(options.obsLog, start);
	std::unique_ptr<TeardownGuard> guard; // from the end of the run until the simulator is gone
	Clock::time_point teardownFrom, released;
	{
		setenv("USBMUXD_SOCKET_ADDRESS", sim->usbmuxdAddress().c_str(), 1);
		Expectations expectations(devices, options, lookupLag);
		expectations.visibleChanged((1u << devices.size()) - 1); // all attached by the simulator's start

		obshost::Host host(obshost::HostOptions{DeviceSet::kWidth, DeviceSet::kHeight, DeviceSet::kFps, 48000});
		if (!host.ok() || !host.loadModule(options.modulePath, options.dataPath)) {
			failures.print("soak: the OBS host did not start or the module did not load\n");
			if (process)
				process->setFailureHandler({}); // the simulator goes after the failure log
			return 2;
		}
		if (!CallbackTimer::instance().wrapped())
			failures.print(
				"soak: the module's callbacks are not timed (obs_register_source_s not interposed)\n");
		host.setKeepFrames(2);
		host.setKeepAudio(64);
		CallbackTimer::instance().setSlowBound(options.slowCallback);

		failures.setDiagnostics([&obsLog](const std::vector<pid_t> &threads) {
			std::string s;
			const auto running = CallbackTimer::instance().running();
			std::vector<pid_t> stacks = threads;
			s += "  module callbacks running:" + std::string(running.empty() ? " none\n" : "\n");
			for (const auto &call : running) {
				char line[160];
				snprintf(line, sizeof(line), "    %s of %s on thread %d for %.2f s\n",
					 call.callback.c_str(), call.source.c_str(), call.thread,
					 std::chrono::duration<double>(Clock::now() - call.since).count());
				s += line;
				stacks.push_back(call.thread);
			}
			std::sort(stacks.begin(), stacks.end());
			stacks.erase(std::unique(stacks.begin(), stacks.end()), stacks.end());
			s += ThreadDump::describe(stacks);
			s += "  last libobs log lines:\n" + obsLog.tail(25);
			return s;
		});

		RssSampler rss(start);
		if (process)
			rss.setChild(process->pid());
		ProgramMonitor monitor(host, devices, expectations, failures, options);
		SourceChurn churn(host, devices, expectations, activity, failures, options);
		FaultInjector faults(*sim, devices, expectations, activity, plan, options);
		Watchdog watchdog(monitor, failures, rss, activity, options, [&] {
			char line[340];
			snprintf(
				line, sizeof(line),
				"[%6.0f s] %llu program frames, program %s (%s), %s, %llu faults, %llu actions, RSS %.0f MB",
				activity.seconds(Clock::now()), static_cast<unsigned long long>(monitor.frames()),
				expectations.program().c_str(), expectations.liveness().c_str(), churn.status().c_str(),
				static_cast<unsigned long long>(faults.total()),
				static_cast<unsigned long long>(churn.total()), RssSampler::currentMb());
			std::string status = line;
			if (process) {
				snprintf(line, sizeof(line), " (simulator %.0f MB)",
					 RssSampler::processMb(process->pid()));
				status += line;
			}
			return status;
		});

		monitor.start();
		churn.begin();
		watchdog.start();
		faults.start();

		const auto end = start + options.duration;
		auto next = Clock::now() + churn.nextInterval();
		while (!failures.stopRequested() && !interrupted && Clock::now() < end) {
			if (process && !process->alive())
				break;
			// This thread is OBS's UI thread: what the sources queue for it
			// runs between the actions, as in OBS.
			host.runUiTasks();
			if (Clock::now() < next) {
				std::this_thread::sleep_for(std::min<Clock::duration>(Ms(50), next - Clock::now()));
				continue;
			}
			if (plan.calmAt(next)) {
				// One action at the start of a calm, then none until it ends.
				churn.settle();
				next = plan.calmEnd(next) + churn.nextInterval();
				continue;
			}
			churn.step();
			next += churn.nextInterval();
		}
		const double ran = activity.seconds(Clock::now());
		faults.stop();
		rss.sample();
		rss.setChildHeapMb(sim->heapInUseMb());
		watchdog.stop();
		monitor.stop();

		char head[160];
		snprintf(head, sizeof(head), "soak summary: %.0f s of %lld s%s, seed %llu\n", ran,
			 static_cast<long long>(options.duration.count()),
			 interrupted                ? " (interrupted)"
			 : failures.stopRequested() ? " (stopped at the first failure)"
						    : "",
			 static_cast<unsigned long long>(options.seed));
		failures.print(head + faults.summary() + churn.summary() + monitor.summary() + watchdog.summary() +
			       rss.summary(options.rssGrowthMb) + "  libobs log: " + std::to_string(obsLog.errors()) +
			       " errors, " + std::to_string(obsLog.warnings()) + " warnings\n");

		teardownFrom = Clock::now();
		guard = std::make_unique<TeardownGuard>(failures, obsLog);
		churn.releaseAll();
		released = Clock::now();
		// The host (libobs runs the destroy callbacks still due) goes at
		// the end of this scope, then the simulator.
	}
	sim.reset();
	guard.reset();
	const bool passed = failures.count() == 0;
	auto ms = [](Clock::duration d) {
		return std::to_string(std::chrono::duration_cast<Ms>(d).count()) + " ms";
	};
	failures.print(CallbackTimer::instance().summary() + "  teardown: sources released in " +
		       ms(released - teardownFrom) + ", libobs and the simulator gone " + ms(Clock::now() - released) +
		       " later\n" + failures.summary() + "  replay: " + options.replayCommand(argv[0]) +
		       "\nresult: " + (passed ? "PASS" : "FAIL") + "\n");
	return passed ? 0 : 1;
}
