// What decoding costs and whether reception ever waits for it.
//
//   taskset -c 0,1 build/default/bench/decoding/bench-decoding
//
// DecodeCost: CPU time (all threads of the process) per second of stream
// through the video decoder's packet step, next to the ffmpeg program
// decoding the same file with the same threading (-threads 0 -thread_type
// slice) and with its defaults (frame threading). Sustained60: a 1080p60
// stream fed in real time through the worker; counts overload drops.
// InputBurst: the time of each input() call while the worker decodes a
// 1080p keyframe.

#include "decoding/ffmpeg_video_decoder.hpp"

#include "media_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <util/base.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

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

} // namespace

BENCHMARK_MAIN();
