// SPDX-License-Identifier: GPL-2.0-or-later
// What decoding costs, how long a picture takes from its arrival to libobs,
// what its timestamps look like, and whether reception ever waits for it.
//
//   taskset -c 0,1 build/default/bench/decoding/bench-decoding
//   build/default/bench/decoding/bench-decoding --benchmark_filter='Latency|Timestamp|ManyStart'
//
// DecodeCost: CPU time (all threads of the process) per second of stream
// through the video decoder's packet step, next to the ffmpeg program
// decoding the same file with the same threading (-threads 0 -thread_type
// slice) and with its defaults (frame threading). Sustained60: a 1080p60
// stream fed in real time through the worker; counts overload drops.
// InputBurst: the time of each input() call while the worker decodes a
// 1080p keyframe.
// Latency: a stream fed in real time; from input() to the output call, per
// picture, next to the time the same picture takes to decode on its own
// (p50/p99 of both, and p99 of the difference); then per picture, in the
// same run: latency, its own decode (the decoder's profiled section, from
// before send_packet to the output call, as the profiler hooks see it), the
// overhead (latency less its own decode) and the part of that before the
// decode began (queue and wake-up), p50/p99/max each; "busy" runs three more
// 1080p60 decoders beside it; sched_wake is what one thread waking another
// costs on the machine meanwhile (the floor of any hand-over to a worker).
// TimestampJitter: a 1080p60 stream sent at its cadence with 0-4 ms of
// delivery jitter; how far the timestamps' gaps stray from the frame period,
// with arrival times (as the camera source passes them) and with the step's
// start (packets without an arrival time).
// ManyStart: 16 decoders of 1080p30 streams starting at the same instant:
// overload drops in the first second and after, time to the first picture.
// KeyframeReopen: a healthy camera-like stream (4 s, a keyframe a second)
// through one decoder, counting its opens (one); then the step of its second
// keyframe in a healthy decoder and in one that must open afresh there (it
// has refused a payload): p50/p99/max of each, and the p50 of the
// difference, which is what a reopen costs.
// FaultStorm: both decoders through rounds of garbage, oversized payloads,
// cut access units, a picture size they refuse, a format libobs lacks,
// reconnects and odd audio payloads, with good stream between, for the given
// seconds; the resident set after the first minute and at the end.

#include "decoding/compensating_resampler.hpp"
#include "decoding/ffmpeg_audio_decoder.hpp"
#include "decoding/ffmpeg_video_decoder.hpp"

#include "media_fixtures.hpp"
#include "stream_rewrite.hpp"
#include "support/resident_memory.hpp"

#include <devicesim/elementary_stream.hpp>

#include <benchmark/benchmark.h>

#include <util/base.h>
#include <util/platform.h>
#include <util/profiler.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

// The video decoder's profiled section (profile_start before send_packet,
// profile_end as the picture comes out) on each thread, as libobs's own
// profiler calls see it: the bench defines both and passes them on.
namespace {
const char kDecodeSection[] = "obs_camera_ffmpeg_decode_video";
thread_local uint64_t decodeStartNs = 0, decodeEndNs = 0;
} // namespace

extern "C" {
void profile_start(const char *name)
{
	static const auto real = reinterpret_cast<void (*)(const char *)>(dlsym(RTLD_NEXT, "profile_start"));
	if (name && std::strcmp(name, kDecodeSection) == 0)
		decodeStartNs = os_gettime_ns();
	real(name);
}

void profile_end(const char *name)
{
	static const auto real = reinterpret_cast<void (*)(const char *)>(dlsym(RTLD_NEXT, "profile_end"));
	if (name && std::strcmp(name, kDecodeSection) == 0)
		decodeEndNs = os_gettime_ns();
	real(name);
}
}

namespace {

struct StreamParams {
	int width, height, fps, seconds, kbps;
};

// Camera-like streams: libx264 with four slices a picture (as hardware
// encoders produce; slice threading needs them), one keyframe a second.
std::string streamArgs(const StreamParams &s)
{
	return "-f lavfi -i testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
	       ":rate=" + std::to_string(s.fps) + " -t " + std::to_string(s.seconds) +
	       " -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -b:v " + std::to_string(s.kbps) + "k -g " +
	       std::to_string(s.fps) + " -x264-params repeat-headers=1:slices=4";
}

double processCpuSeconds()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds (user + system) that one run of the ffmpeg program takes.
double ffmpegCpuSeconds(const std::string &file, const std::string &threading)
{
	std::string command =
		"exec ffmpeg -nostdin -hide_banner -loglevel error " + threading + " -i '" + file + "' -f null -";
	pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	int status = 0;
	rusage usage{};
	if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void quietOutput(obs_source_t *, const obs_source_frame2 *) {}

void quietLog(int, const char *, va_list, void *) {}

std::atomic<int> overloadWarnings{0};
std::atomic<int> droppedPackets{0};

void countingLog(int level, const char *format, va_list, void *)
{
	if (level == LOG_WARNING && std::strstr(format, "overloaded"))
		overloadWarnings++;
	if (level == LOG_INFO && std::strstr(format, "dropping packet"))
		droppedPackets++;
}

obs_source_t *fakeSource()
{
	static int placeholder;
	return reinterpret_cast<obs_source_t *>(&placeholder);
}

void DecodeCost(benchmark::State &state)
{
	StreamParams params{int(state.range(0)), int(state.range(1)), int(state.range(2)), 4, int(state.range(3))};
	std::string args = streamArgs(params);
	decodingtest::Payloads units = decodingtest::h264AccessUnits(args);
	std::string file = decodingtest::h264File(args);
	if (units.empty()) {
		state.SkipWithError("could not make the stream");
		return;
	}
	base_set_log_handler(quietLog, nullptr);

	double ours = 0;
	for (auto _ : state) {
		FFMpegVideoDecoder decoder;
		decoder.source = fakeSource();
		decoder.outputFunction = quietOutput;
		double cpu = processCpuSeconds();
		for (const auto &unit : units)
			decoder.decodePacket(QueuedPacket{unit, 101, 0});
		ours += processCpuSeconds() - cpu;
	}
	double perStreamSecond = ours / double(state.iterations()) / params.seconds;

	double slice = 0, defaults = 0;
	const int runs = 3;
	for (int i = 0; i < runs; i++) {
		slice += ffmpegCpuSeconds(file, "-threads 0 -thread_type slice");
		defaults += ffmpegCpuSeconds(file, "");
	}
	state.counters["cpu_s_per_stream_s"] = perStreamSecond;
	state.counters["ffmpeg_slice"] = slice / runs / params.seconds;
	state.counters["ffmpeg_default"] = defaults / runs / params.seconds;
	state.counters["vs_ffmpeg_slice"] = perStreamSecond / (slice / runs / params.seconds);
	state.counters["frames"] = double(units.size());
}
BENCHMARK(DecodeCost)
	->ArgNames({"w", "h", "fps", "kbps"})
	->Args({1920, 1080, 30, 10000})
	->Args({1920, 1080, 60, 16000})
	->Args({3840, 2160, 30, 35000})
	->Iterations(3)
	->Unit(benchmark::kMillisecond);

void Sustained60(benchmark::State &state)
{
	StreamParams params{1920, 1080, 60, 4, 16000};
	decodingtest::Payloads units = decodingtest::h264AccessUnits(streamArgs(params));
	if (units.empty()) {
		state.SkipWithError("could not make the stream");
		return;
	}
	base_set_log_handler(countingLog, nullptr);
	overloadWarnings = 0;
	droppedPackets = 0;
	for (auto _ : state) {
		FFMpegVideoDecoder decoder;
		decoder.source = fakeSource();
		decoder.outputFunction = quietOutput;
		decoder.start();
		auto begin = std::chrono::steady_clock::now();
		for (size_t i = 0; i < units.size(); i++) {
			std::this_thread::sleep_until(begin + i * std::chrono::microseconds(16667));
			decoder.input(units[i], 101, int(i));
		}
		decoder.stop();
	}
	base_set_log_handler(quietLog, nullptr);
	state.counters["overload_warnings"] = overloadWarnings.load();
	state.counters["dropped_packets"] = droppedPackets.load();
	state.counters["packets"] = double(units.size() * state.iterations());
}
BENCHMARK(Sustained60)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void InputBurst(benchmark::State &state)
{
	StreamParams params{1920, 1080, 30, 1, 10000};
	decodingtest::Payloads units = decodingtest::h264AccessUnits(streamArgs(params));
	if (units.size() < 2) {
		state.SkipWithError("could not make the stream");
		return;
	}
	base_set_log_handler(quietLog, nullptr);
	const std::vector<uint8_t> &keyframe = units[0];
	const std::vector<uint8_t> &frame = units[1];
	const int burst = 5; // below the overload threshold

	FFMpegVideoDecoder decoder;
	decoder.source = fakeSource();
	decoder.outputFunction = quietOutput;
	decoder.start();
	std::vector<double> each;
	for (auto _ : state) {
		decoder.input(keyframe, 101, 0);
		// The worker has taken the keyframe and is decoding it (a fresh
		// decoder: opening plus a 1080p intra picture, several ms).
		std::this_thread::sleep_for(std::chrono::microseconds(500));
		double total = 0;
		for (int i = 0; i < burst; i++) {
			auto t0 = std::chrono::steady_clock::now();
			decoder.input(frame, 101, i);
			double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			total += took;
			each.push_back(took);
		}
		state.SetIterationTime(total / burst);
		decoder.flush(); // waits for the step, discards the burst, closes the decoder
	}
	// Scheduling on a loaded machine shows in the tail, not the median.
	std::sort(each.begin(), each.end());
	state.counters["median_input_us"] = each[each.size() / 2] * 1e6;
	state.counters["p99_input_us"] = each[each.size() * 99 / 100] * 1e6;
	state.counters["worst_input_us"] = each.back() * 1e6;
	state.counters["payload_bytes"] = double(frame.size());
}
BENCHMARK(InputBurst)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Latency, timestamps, many decoders starting together

double percentile(std::vector<double> values, double p)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// What the output hook sees, per decoder (the fake source pointer is the slot).
struct OutputLog {
	std::mutex mutex;
	std::vector<uint64_t> calledNs;     // when each output call began
	std::vector<uint64_t> timestamps;   // the timestamp each picture carried
	std::vector<uint64_t> decodeFromNs; // its decode's profiled section began
	std::vector<uint64_t> decodeToNs;   // and ended (just before the call)
};

std::array<OutputLog, 16> outputLogs;

void loggingOutput(obs_source_t *source, const obs_source_frame2 *frame)
{
	const uint64_t now = os_gettime_ns();
	OutputLog &log = *reinterpret_cast<OutputLog *>(source);
	std::lock_guard lock(log.mutex);
	log.calledNs.push_back(now);
	log.timestamps.push_back(frame->timestamp);
	log.decodeFromNs.push_back(decodeStartNs);
	log.decodeToNs.push_back(decodeEndNs);
}

obs_source_t *sourceFor(size_t slot)
{
	OutputLog &log = outputLogs[slot];
	std::lock_guard lock(log.mutex);
	log.calledNs.clear();
	log.timestamps.clear();
	log.decodeFromNs.clear();
	log.decodeToNs.clear();
	return reinterpret_cast<obs_source_t *>(&log);
}

std::mutex dropMutex;
std::vector<uint64_t> dropTimes; // os_gettime_ns() of each dropped packet

void timingLog(int level, const char *format, va_list, void *)
{
	if (level == LOG_WARNING && std::strstr(format, "overloaded"))
		overloadWarnings++;
	if (level == LOG_INFO && std::strstr(format, "dropping packet")) {
		droppedPackets++;
		std::lock_guard lock(dropMutex);
		dropTimes.push_back(os_gettime_ns());
	}
}

// Feeds the units at the stream's cadence from a thread of its own, as the
// receive thread would; jitterNs > 0 delays each by 0..jitterNs at random
// (delivery). Records when each input() call was made.
class PacedSender {
public:
	PacedSender(FFMpegVideoDecoder &decoder, const decodingtest::Payloads &units, int fps, int64_t jitterNs,
		    std::chrono::steady_clock::time_point begin, bool passArrival)
	{
		sentNs.resize(units.size());
		thread = std::thread([&, fps, jitterNs, begin, passArrival] {
			std::mt19937 random(1234);
			std::uniform_int_distribution<int64_t> jitter(0, std::max<int64_t>(jitterNs, 0));
			for (size_t i = 0; i < units.size() && !stopping; i++) {
				auto due = begin + std::chrono::nanoseconds(int64_t(i) * 1'000'000'000 / fps);
				if (jitterNs > 0)
					due += std::chrono::nanoseconds(jitter(random));
				std::this_thread::sleep_until(due);
				sentNs[i] = os_gettime_ns();
				decoder.input(units[i], 101, int(i), passArrival ? sentNs[i] : 0);
			}
		});
	}
	~PacedSender() { join(); }
	void join()
	{
		if (thread.joinable())
			thread.join();
	}
	void stop() { stopping = true; }

	std::vector<uint64_t> sentNs;

private:
	std::atomic<bool> stopping{false};
	std::thread thread;
};

// What the machine's scheduler alone costs: one thread wakes another through
// a condition variable at the stream's cadence (as input() wakes the worker)
// and the delay until it runs is recorded, while the measurement runs.
class WakeProbe {
public:
	explicit WakeProbe(int fps)
	{
		waiter = std::thread([this] {
			std::unique_lock lock(mutex);
			while (!stopping) {
				condition.wait(lock, [this] { return stopping || pending; });
				if (pending) {
					delays.push_back(double(os_gettime_ns() - notifiedNs) / 1e6);
					pending = false;
				}
			}
		});
		notifier = std::thread([this, fps] {
			auto next = std::chrono::steady_clock::now();
			for (;;) {
				next += std::chrono::nanoseconds(1'000'000'000 / fps);
				std::this_thread::sleep_until(next);
				{
					std::lock_guard lock(mutex);
					if (stopping)
						return;
					notifiedNs = os_gettime_ns();
					pending = true;
				}
				condition.notify_one();
			}
		});
	}
	~WakeProbe() { stop(); }
	std::vector<double> stop()
	{
		{
			std::lock_guard lock(mutex);
			stopping = true;
		}
		condition.notify_all();
		if (notifier.joinable())
			notifier.join();
		if (waiter.joinable())
			waiter.join();
		return delays;
	}

private:
	std::mutex mutex;
	std::condition_variable condition;
	bool stopping = false, pending = false;
	uint64_t notifiedNs = 0;
	std::vector<double> delays;
	std::thread notifier, waiter;
};

// Decode time of each unit on its own (the step on this thread, warm).
std::vector<double> decodeTimes(const decodingtest::Payloads &units)
{
	FFMpegVideoDecoder decoder;
	decoder.source = fakeSource();
	decoder.outputFunction = quietOutput;
	std::vector<double> times;
	for (int pass = 0; pass < 2; pass++) {
		times.clear();
		for (const auto &unit : units) {
			auto t0 = std::chrono::steady_clock::now();
			decoder.decodePacket(QueuedPacket{unit, 101, 0, 0});
			times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
						.count());
		}
	}
	return times;
}

void Latency(benchmark::State &state)
{
	StreamParams params{int(state.range(0)), int(state.range(1)), int(state.range(2)), 6, int(state.range(3))};
	const bool busy = state.range(4) != 0;
	decodingtest::Payloads units = decodingtest::h264AccessUnits(streamArgs(params));
	decodingtest::Payloads neighbour =
		busy ? decodingtest::h264AccessUnits(streamArgs({1920, 1080, 60, 6, 16000})) : decodingtest::Payloads{};
	if (units.empty() || (busy && neighbour.empty())) {
		state.SkipWithError("could not make the stream");
		return;
	}
	base_set_log_handler(timingLog, nullptr);
	overloadWarnings = droppedPackets = 0;
	const std::vector<double> decode = decodeTimes(units);

	std::vector<double> latency, overhead, wake, own, ownOverhead, beforeDecode;
	for (auto _ : state) {
		FFMpegVideoDecoder decoder;
		decoder.source = sourceFor(0);
		decoder.outputFunction = loggingOutput;
		decoder.start();
		std::vector<std::unique_ptr<FFMpegVideoDecoder>> others;
		std::vector<std::unique_ptr<PacedSender>> otherSenders;
		auto begin = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
		for (size_t i = 0; busy && i < 3; i++) {
			others.push_back(std::make_unique<FFMpegVideoDecoder>());
			others.back()->source = fakeSource();
			others.back()->outputFunction = quietOutput;
			others.back()->start();
			otherSenders.push_back(std::make_unique<PacedSender>(
				*others.back(), neighbour, 60, 0, begin + std::chrono::milliseconds(3 * i), true));
		}
		WakeProbe probe(params.fps);
		PacedSender sender(decoder, units, params.fps, 0, begin, true);
		sender.join();
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		decoder.stop();
		const std::vector<double> delays = probe.stop();
		wake.insert(wake.end(), delays.begin(), delays.end());
		for (auto &other : otherSenders)
			other->stop();
		otherSenders.clear();
		others.clear();

		OutputLog &log = outputLogs[0];
		std::lock_guard lock(log.mutex);
		if (log.calledNs.size() != units.size()) {
			state.SkipWithError("pictures were dropped: latency cannot be matched to its packet");
			break;
		}
		// The first second is start-up (opening, the first keyframe).
		for (size_t i = size_t(params.fps); i < units.size(); i++) {
			const double ms = double(log.calledNs[i] - sender.sentNs[i]) / 1e6;
			latency.push_back(ms);
			overhead.push_back(ms - decode[i]);
			const double ownMs = double(log.decodeToNs[i] - log.decodeFromNs[i]) / 1e6;
			own.push_back(ownMs);
			ownOverhead.push_back(ms - ownMs);
			beforeDecode.push_back(double(int64_t(log.decodeFromNs[i] - sender.sentNs[i])) / 1e6);
		}
	}
	base_set_log_handler(quietLog, nullptr);
	state.counters["latency_p50_ms"] = percentile(latency, 0.5);
	state.counters["latency_p99_ms"] = percentile(latency, 0.99);
	state.counters["latency_max_ms"] = percentile(latency, 1.0);
	state.counters["decode_p50_ms"] = percentile(decode, 0.5);
	state.counters["decode_p99_ms"] = percentile(decode, 0.99);
	state.counters["over_decode_p50_ms"] = percentile(overhead, 0.5);
	state.counters["over_decode_p99_ms"] = percentile(overhead, 0.99);
	state.counters["p99_minus_decode_p50_ms"] = percentile(latency, 0.99) - percentile(decode, 0.5);
	state.counters["dropped_packets"] = droppedPackets.load();
	state.counters["sched_wake_p50_ms"] = percentile(wake, 0.5);
	state.counters["sched_wake_p99_ms"] = percentile(wake, 0.99);
	// Per picture, against its own decode in this run.
	for (const auto &[name, values] : {std::pair{"own_decode", &own}, std::pair{"own_overhead", &ownOverhead},
					   std::pair{"own_queue", &beforeDecode}}) {
		state.counters[std::string(name) + "_p50_ms"] = percentile(*values, 0.5);
		state.counters[std::string(name) + "_p99_ms"] = percentile(*values, 0.99);
		state.counters[std::string(name) + "_max_ms"] = percentile(*values, 1.0);
	}
}
BENCHMARK(Latency)
	->ArgNames({"w", "h", "fps", "kbps", "busy"})
	->Args({1920, 1080, 60, 16000, 0})
	->Args({1920, 1080, 60, 16000, 1})
	->Args({3840, 2160, 30, 35000, 0})
	->Args({3840, 2160, 30, 35000, 1})
	->Iterations(1)
	->UseRealTime()
	->Unit(benchmark::kMillisecond);

void TimestampJitter(benchmark::State &state)
{
	const bool arrival = state.range(0) != 0;
	StreamParams params{1920, 1080, 60, 6, 16000};
	decodingtest::Payloads units = decodingtest::h264AccessUnits(streamArgs(params));
	if (units.empty()) {
		state.SkipWithError("could not make the stream");
		return;
	}
	base_set_log_handler(quietLog, nullptr);
	const double period = 1e9 / params.fps;
	std::vector<double> gapError, fromSend;
	for (auto _ : state) {
		FFMpegVideoDecoder decoder;
		decoder.source = sourceFor(0);
		decoder.outputFunction = loggingOutput;
		decoder.start();
		auto begin = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
		PacedSender sender(decoder, units, params.fps, 4'000'000, begin, arrival);
		sender.join();
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		decoder.stop();
		OutputLog &log = outputLogs[0];
		std::lock_guard lock(log.mutex);
		const uint64_t sendBegin = sender.sentNs[0];
		for (size_t i = size_t(params.fps); i < log.timestamps.size(); i++) {
			gapError.push_back(std::abs(double(log.timestamps[i] - log.timestamps[i - 1]) - period) / 1e6);
			// Against the cadence the device sent at (its clock is the host's here).
			const double ideal = double(sendBegin) + double(i) * period;
			fromSend.push_back((double(log.timestamps[i]) - ideal) / 1e6);
		}
	}
	double mean = 0;
	for (double v : fromSend)
		mean += v;
	mean /= double(std::max<size_t>(fromSend.size(), 1));
	std::vector<double> spread;
	for (double v : fromSend)
		spread.push_back(std::abs(v - mean));
	state.counters["gap_error_p50_ms"] = percentile(gapError, 0.5);
	state.counters["gap_error_p99_ms"] = percentile(gapError, 0.99);
	state.counters["gap_error_max_ms"] = percentile(gapError, 1.0);
	state.counters["vs_cadence_spread_p99_ms"] = percentile(spread, 0.99);
}
BENCHMARK(TimestampJitter)
	->ArgNames({"arrival"})
	->Arg(1)
	->Arg(0)
	->Iterations(1)
	->UseRealTime()
	->Unit(benchmark::kMillisecond);

void ManyStart(benchmark::State &state)
{
	const size_t count = size_t(state.range(0));
	StreamParams params{1920, 1080, 30, 4, 10000};
	decodingtest::Payloads units = decodingtest::h264AccessUnits(streamArgs(params));
	if (units.empty() || count > outputLogs.size()) {
		state.SkipWithError("could not make the stream");
		return;
	}
	base_set_log_handler(timingLog, nullptr);
	overloadWarnings = droppedPackets = 0;
	std::vector<double> firstPicture;
	size_t dropsFirstSecond = 0, dropsLater = 0, pictures = 0;
	for (auto _ : state) {
		{
			std::lock_guard lock(dropMutex);
			dropTimes.clear();
		}
		std::vector<std::unique_ptr<FFMpegVideoDecoder>> decoders;
		for (size_t i = 0; i < count; i++) {
			decoders.push_back(std::make_unique<FFMpegVideoDecoder>());
			decoders.back()->source = sourceFor(i);
			decoders.back()->outputFunction = loggingOutput;
			decoders.back()->start();
		}
		auto begin = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
		const uint64_t beginNs = os_gettime_ns() + 100'000'000;
		std::vector<std::unique_ptr<PacedSender>> senders;
		for (size_t i = 0; i < count; i++)
			senders.push_back(
				std::make_unique<PacedSender>(*decoders[i], units, params.fps, 0, begin, true));
		senders.clear(); // joins: the whole stream was sent
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		decoders.clear();
		for (size_t i = 0; i < count; i++) {
			OutputLog &log = outputLogs[i];
			std::lock_guard lock(log.mutex);
			pictures += log.calledNs.size();
			if (!log.calledNs.empty())
				firstPicture.push_back(double(log.calledNs[0] - beginNs) / 1e6);
		}
		std::lock_guard lock(dropMutex);
		for (uint64_t t : dropTimes)
			(t < beginNs + 1'000'000'000 ? dropsFirstSecond : dropsLater)++;
	}
	base_set_log_handler(quietLog, nullptr);
	state.counters["decoders"] = double(count);
	state.counters["drops_first_second"] = double(dropsFirstSecond);
	state.counters["drops_later"] = double(dropsLater);
	state.counters["overload_warnings"] = overloadWarnings.load();
	state.counters["pictures_shown_of"] = double(pictures) / double(count * units.size());
	state.counters["first_picture_p50_ms"] = percentile(firstPicture, 0.5);
	state.counters["first_picture_max_ms"] = percentile(firstPicture, 1.0);
}
BENCHMARK(ManyStart)->ArgNames({"decoders"})->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

std::atomic<int> opens{0};

const AVCodec *countingFindDecoder(AVCodecID codecId)
{
	opens++;
	return avcodec_find_decoder(codecId);
}

void KeyframeReopen(benchmark::State &state)
{
	const StreamParams params{int(state.range(0)), int(state.range(1)), 30, 4, int(state.range(2))};
	const decodingtest::Payloads units = decodingtest::h264AccessUnits(streamArgs(params));
	const size_t keyframe = size_t(params.fps); // the second one
	if (units.size() <= keyframe) {
		state.SkipWithError("could not make the stream");
		return;
	}
	base_set_log_handler(quietLog, nullptr);
	findDecoderFunction = countingFindDecoder;
	opens = 0;
	{
		FFMpegVideoDecoder decoder;
		decoder.source = fakeSource();
		decoder.outputFunction = quietOutput;
		for (const auto &unit : units)
			decoder.decodePacket(QueuedPacket{unit, 101, 0});
	}
	state.counters["opens_healthy_stream"] = opens.load();
	state.counters["keyframes"] = double((units.size() + keyframe - 1) / keyframe);

	std::vector<double> healthy, reopened;
	int reopens = 0;
	for (auto _ : state) {
		for (bool damaged : {false, true}) {
			FFMpegVideoDecoder decoder;
			decoder.source = fakeSource();
			decoder.outputFunction = quietOutput;
			for (size_t i = 0; i < keyframe; i++)
				decoder.decodePacket(QueuedPacket{units[i], 101, 0});
			if (damaged) // a payload without a start code, which libavcodec refuses
				decoder.decodePacket(QueuedPacket{std::vector<uint8_t>(700, 0xa5), 101, 0});
			opens = 0;
			const uint64_t start = os_gettime_ns();
			decoder.decodePacket(QueuedPacket{units[keyframe], 101, 0});
			const double ms = double(os_gettime_ns() - start) / 1e6;
			(damaged ? reopened : healthy).push_back(ms);
			reopens += damaged ? opens.load() : 0;
		}
	}
	findDecoderFunction = avcodec_find_decoder;
	state.counters["healthy_p50_ms"] = percentile(healthy, 0.5);
	state.counters["healthy_p99_ms"] = percentile(healthy, 0.99);
	state.counters["healthy_max_ms"] = *std::max_element(healthy.begin(), healthy.end());
	state.counters["reopen_p50_ms"] = percentile(reopened, 0.5);
	state.counters["reopen_p99_ms"] = percentile(reopened, 0.99);
	state.counters["reopen_max_ms"] = *std::max_element(reopened.begin(), reopened.end());
	state.counters["reopen_cost_p50_ms"] = percentile(reopened, 0.5) - percentile(healthy, 0.5);
	state.counters["reopens_per_damage"] = double(reopens) / double(state.iterations());
}
BENCHMARK(KeyframeReopen)
	->ArgNames({"w", "h", "kbps"})
	->Args({1920, 1080, 10000})
	->Args({3840, 2160, 35000})
	->Iterations(20)
	->Unit(benchmark::kMillisecond);

void quietAudio(obs_source_t *, const obs_source_audio *) {}

void FaultStorm(benchmark::State &state)
{
	const double seconds = double(state.range(0));
	const decodingtest::Payloads good =
		decodingtest::h264AccessUnits(decodingtest::x264Args(640, 360, 60, "-pix_fmt yuv420p -g 30"));
	const decodingtest::Payloads huge =
		decodingtest::withAnnouncedSize(decodingtest::Payloads(good.begin(), good.begin() + 5), 8192, 8192);
	const decodingtest::Payloads unsupported =
		decodingtest::h264AccessUnits(decodingtest::x264Args(320, 240, 5, "-pix_fmt yuv444p10le"));
	const decodingtest::Payloads sound =
		decodingtest::adtsFrames("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 -ac 2 -c:a aac");
	if (good.empty() || huge.empty() || unsupported.empty() || sound.empty()) {
		state.SkipWithError("could not make the streams");
		return;
	}
	// The oversized payloads are made once: what the resident set shows is
	// the decoders', not this loop's allocations.
	std::vector<std::vector<uint8_t>> oversized;
	for (size_t mib : {8, 13, 21, 32})
		oversized.push_back(devicesim::makeGarbage(mib << 20));
	base_set_log_handler(quietLog, nullptr);
	double afterFirstMinute = 0, atEnd = 0, peak = 0, start = 0;
	size_t rounds = 0;
	for (auto _ : state) {
		FFMpegVideoDecoder video;
		FFMpegAudioDecoder audio;
		video.source = audio.source = fakeSource();
		video.outputFunction = quietOutput;
		audio.outputFunction = quietAudio;
		auto feedVideo = [&](const std::vector<uint8_t> &p) {
			video.decodePacket(QueuedPacket{p, 101, 0, 0});
		};
		auto feedAudio = [&](const std::vector<uint8_t> &p) {
			audio.decodePacket(QueuedPacket{p, 102, 0, 0});
		};
		auto goodStream = [&](size_t n) {
			for (size_t i = 0; i < n; i++) {
				feedVideo(good[i % good.size()]);
				feedAudio(sound[i % sound.size()]);
			}
		};
		std::mt19937 random(99);
		start = testsupport::residentMb();
		const auto begin = std::chrono::steady_clock::now();
		for (;;) {
			const double elapsed =
				std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
			if (elapsed >= seconds)
				break;
			if (afterFirstMinute == 0 && elapsed >= 60)
				afterFirstMinute = testsupport::residentMb();
			goodStream(30);
			for (int i = 0; i < 6; i++) {
				auto garbage = devicesim::makeGarbage(size_t(1) << (random() % 21));
				feedVideo(garbage);
				feedAudio(garbage);
			}
			goodStream(30);
			feedVideo(oversized[random() % oversized.size()]);
			feedAudio(oversized[random() % oversized.size()]);
			goodStream(300);
			for (size_t i = 0; i < 10; i++)
				feedVideo(std::vector<uint8_t>(good[i].begin(),
							       good[i].begin() + long(random() % good[i].size())));
			for (const auto &unit : huge)
				feedVideo(unit);
			for (const auto &unit : unsupported)
				feedVideo(unit);
			video.flush();
			for (size_t i = 0; i + 1 < sound.size(); i += 2) {
				std::vector<uint8_t> two = sound[i];
				two.insert(two.end(), sound[i + 1].begin(), sound[i + 1].end());
				two.push_back(uint8_t(random()));
				feedAudio(two);
				feedAudio(std::vector<uint8_t>(sound[i].begin(),
							       sound[i].begin() + long(random() % sound[i].size())));
			}
			goodStream(300);
			peak = std::max(peak, testsupport::residentMb());
			rounds++;
		}
		atEnd = testsupport::residentMb();
	}
	state.counters["rss_start_mib"] = start;
	state.counters["rss_after_1min_mib"] = afterFirstMinute;
	state.counters["rss_end_mib"] = atEnd;
	state.counters["rss_peak_mib"] = peak;
	state.counters["rounds"] = double(rounds);
}
BENCHMARK(FaultStorm)->ArgNames({"seconds"})->Arg(120)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The sound of one stream: 20 s of stereo 48 kHz AAC decoded, its device
// clock 0.03 % fast, so that the resampler compensates: CPU seconds per
// second of sound, whole steps (decode, resample, hand over).
void AudioDecodeCost(benchmark::State &state)
{
	const decodingtest::Payloads sound = decodingtest::adtsFrames(
		"-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=20 -ac 2 -c:a aac -b:a 192k");
	if (sound.empty()) {
		state.SkipWithError("could not make the stream");
		return;
	}
	base_set_log_handler(quietLog, nullptr);
	const double blockNs = 1024 * 1e9 / 48000 / 1.0003;
	double cpu = 0;
	for (auto _ : state) {
		FFMpegAudioDecoder decoder;
		decoder.source = fakeSource();
		decoder.outputFunction = quietAudio;
		const uint64_t t0 = os_gettime_ns();
		const double before = processCpuSeconds();
		for (size_t i = 0; i < sound.size(); i++)
			decoder.decodePacket(QueuedPacket{sound[i], 102, 0, t0 + uint64_t(double(i + 1) * blockNs)});
		cpu += processCpuSeconds() - before;
	}
	state.counters["cpu_s_per_stream_s"] = cpu / double(state.iterations()) / (double(sound.size()) * 1024 / 48000);
}
BENCHMARK(AudioDecodeCost)->Unit(benchmark::kMillisecond);

// The resampler alone on one stereo block of 1024 float samples, correcting
// by -0.03 %: time per block and the share of a core it takes per stream
// (46.9 blocks a second).
void ResamplerCost(benchmark::State &state)
{
	std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
	frame->format = AV_SAMPLE_FMT_FLTP;
	frame->sample_rate = 48000;
	frame->nb_samples = 1024;
	frame->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
	if (av_frame_get_buffer(frame.get(), 0) < 0) {
		state.SkipWithError("no frame");
		return;
	}
	for (int c = 0; c < 2; c++)
		for (int i = 0; i < 1024; i++)
			reinterpret_cast<float *>(frame->data[c])[i] =
				float(0.5 * std::sin(i * 2 * M_PI * 1000 / 48000));
	CompensatingResampler resampler;
	const double before = processCpuSeconds();
	for (auto _ : state) {
		resampler.process(*frame, -0.0003);
		benchmark::DoNotOptimize(resampler.plane(0));
	}
	const double perBlock = (processCpuSeconds() - before) / double(state.iterations());
	state.counters["cpu_s_per_stream_s"] = perBlock * 48000 / 1024;
}
BENCHMARK(ResamplerCost)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
