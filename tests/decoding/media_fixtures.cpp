// SPDX-License-Identifier: GPL-2.0-or-later
#include "media_fixtures.hpp"

#include <devicesim/elementary_stream.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>

#ifndef DECODING_FIXTURE_DIR
#error "DECODING_FIXTURE_DIR must name a folder for the generated streams"
#endif

namespace decodingtest {

namespace {

// Returns the path of the cached stream, running ffmpeg only when no file for these arguments and
// format exists yet. An empty string means ffmpeg failed; the callers turn that into an empty
// result.
std::string makeFile(const std::string &ffmpegArgs, const std::string &format)
{
	namespace fs = std::filesystem;
	fs::path dir = DECODING_FIXTURE_DIR;
	std::error_code ignored;
	fs::create_directories(dir, ignored);
	std::string key = std::to_string(std::hash<std::string>{}(ffmpegArgs + "|" + format));
	fs::path file = dir / (key + "." + format);
	if (fs::exists(file))
		return file;

	// Made under a private name and renamed, so a concurrent test process
	// never reads a half-written stream.
	fs::path partial = dir / (key + "." + std::to_string(getpid()) + ".part");
	// ffmpegArgs goes to the shell unquoted so that it splits into separate options; only the
	// output path is quoted. -f is spelled out because the .part name tells ffmpeg nothing about
	// the format.
	std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs + " -f " + format + " '" +
			      partial.string() + "'";
	if (std::system(command.c_str()) != 0) {
		std::fprintf(stderr, "could not make a test stream: %s\n", command.c_str());
		fs::remove(partial, ignored);
		return {};
	}
	fs::rename(partial, file, ignored);
	return file;
}

} // namespace

std::string h264File(const std::string &ffmpegArgs)
{
	return makeFile(ffmpegArgs, "h264");
}

Payloads h264AccessUnits(const std::string &ffmpegArgs)
{
	std::string file = h264File(ffmpegArgs);
	return file.empty() ? Payloads{} : devicesim::splitAnnexBAccessUnits(devicesim::readFile(file));
}

Payloads adtsFrames(const std::string &ffmpegArgs)
{
	std::string file = makeFile(ffmpegArgs, "adts");
	return file.empty() ? Payloads{} : devicesim::splitAdtsFrames(devicesim::readFile(file));
}

// Hashes the luma bytes row by row with the same start value and multiplier as
// OutputRecorder::recordVideo, so the two lists can be compared picture by picture. A pixel format
// outside the table, or a pipe that does not open, gives an empty list.
std::vector<uint32_t> referenceLumaHashes(const std::string &h264File, int width, int height,
					  const std::string &pixelFormat)
{
	// Written in the stream's own format, so nothing is converted: the
	// luma plane leads each picture, then the two chroma planes.
	struct Layout {
		const char *name;
		size_t bytesPerSample;
		size_t chromaDivisor; // each chroma plane is the luma plane's size divided by this
	};
	static const Layout layouts[] = {{"yuv420p", 1, 4},
					 {"yuv422p", 1, 2},
					 {"yuv444p", 1, 1},
					 {"yuv420p10le", 2, 4},
					 {"yuv422p10le", 2, 2}};
	const Layout *layout = nullptr;
	for (const Layout &candidate : layouts)
		if (pixelFormat == candidate.name)
			layout = &candidate;
	std::vector<uint32_t> hashes;
	if (!layout)
		return hashes;
	std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + h264File +
			      "' -f rawvideo -pix_fmt " + pixelFormat + " -";
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe)
		return hashes;
	const size_t luma = size_t(width) * size_t(height) * layout->bytesPerSample;
	// The read size must match ffmpeg's picture size exactly, or every later picture starts at the
	// wrong byte. For 320x240 yuv420p10le, luma is 153600 bytes and the two chroma planes add 2 *
	// 153600 / 4 = 76800, so 230400 in all.
	std::vector<uint8_t> frame(luma + 2 * luma / layout->chromaDivisor);
	// Chroma is read only to reach the next picture. A short read, at the end of the output or
	// within a cut picture, ends the loop without adding a hash.
	while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
		uint32_t hash = 2166136261u;
		for (size_t i = 0; i < luma; i++)
			hash = (hash ^ frame[i]) * 16777619u;
		hashes.push_back(hash);
	}
	pclose(pipe);
	return hashes;
}

std::string x264Args(int width, int height, int frames, const std::string &extra, int fps)
{
	// extra stands after the input and the encoder, so ffmpeg takes it as output options: "-g 10"
	// sets the keyframe interval of the encoded stream.
	return "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
	       ":rate=" + std::to_string(fps) + " -frames:v " + std::to_string(frames) +
	       " -c:v libx264 -preset ultrafast -bf 0 -x264-params repeat-headers=1 " + extra;
}

} // namespace decodingtest
