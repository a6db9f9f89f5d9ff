// SPDX-License-Identifier: GPL-2.0-or-later
#include "encoded_stream.hpp"

#include "devicesim/elementary_stream.hpp"
#include "devicesim/video_encoder.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace e2e {

// Supplies a test stream from a cache file or by running the encoder, and works out its actual bit
// rate. The parameters form the file name, so each combination has its own file. A cached file is
// used only if it splits into exactly the requested number of access units; otherwise the whole
// stream is encoded again and the file replaced.
double EncodedStream::realKbps() const
{
	if (units.empty() || fps <= 0)
		return 0;
	size_t bytes = 0;
	for (const auto &unit : units)
		bytes += unit.size();
	// Units divided by fps is the playing time: 120 units totalling 1,500,000 bytes at 60 fps last
	// 2 s, which gives 6000 kbit/s.
	return static_cast<double>(bytes) * 8 * fps / static_cast<double>(units.size()) / 1000;
}

std::optional<EncodedStream> EncodedStream::loadOrEncode(int width, int height, int fps, int kbps, int keyint,
							 int frames, const std::string &cacheDir)
{
	EncodedStream stream{width, height, fps, kbps, keyint, {}, {}};
	std::error_code ec;
	std::filesystem::create_directories(cacheDir, ec);
	stream.path = cacheDir + "/detailed-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
		      std::to_string(fps) + "fps-" + std::to_string(kbps) + "k-key" + std::to_string(keyint) + "-" +
		      std::to_string(frames) + ".h264";

	stream.units = devicesim::splitAnnexBAccessUnits(devicesim::readFile(stream.path));
	if (static_cast<int>(stream.units.size()) == frames)
		return stream;

	fprintf(stderr, "encoding %d frames of %dx%d@%d at %d kbit/s into %s\n", frames, width, height, fps, kbps,
		stream.path.c_str());
	devicesim::VideoEncoder encoder(width, height, fps, kbps, keyint, devicesim::PatternStyle::Detailed);
	if (!encoder.ok())
		return std::nullopt;
	stream.units.clear();
	for (int n = 0; n < frames; n++) {
		std::vector<uint8_t> unit = encoder.encode(static_cast<uint32_t>(n));
		// Skipping an empty unit would shift the later ones and break the match between unit index
		// and picture number, so the whole load fails.
		if (unit.empty())
			return std::nullopt;
		stream.units.push_back(std::move(unit));
	}
	// Written under a temporary name first: a run cut short leaves no half file behind.
	const std::string partial = stream.path + ".partial";
	{
		std::ofstream out(partial, std::ios::binary | std::ios::trunc);
		for (const auto &unit : stream.units)
			out.write(reinterpret_cast<const char *>(unit.data()),
				  static_cast<std::streamsize>(unit.size()));
		if (!out)
			return std::nullopt;
	}
	std::filesystem::rename(partial, stream.path, ec);
	if (ec)
		return std::nullopt;
	return stream;
}

} // namespace e2e
