// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the fuzz targets' seed corpus, made from the simulator's streams:
//
//   fuzz-seed-corpus DIR
//
// DIR/packet-path: wire streams (a start with its keyframe, a start in the
// middle of a group of pictures, a change of picture size, unknown and empty
// packets, garbage payloads, audio or video alone). DIR/framing: wire streams
// with the control bytes of the framing target appended (cuts of every size,
// resets, a header announcing 0xffffffff bytes, garbage between packets).

#include "stream_material.hpp"

#include "devicesim/elementary_stream.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using fuzzing::WirePacket;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

bool write(const fs::path &file, const Bytes &bytes)
{
	std::ofstream out(file, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	return bool(out);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The framing target's control bytes, in the order the target takes them
// (it reads them from the back of the input).
class Cuts {
public:
	void chunk(size_t length)
	{
		while (length >= 512) {
			const size_t blocks = std::min<size_t>(length / 512, 0xfd - 0x7f);
			control.push_back(uint8_t(0x7f + blocks));
			length -= blocks * 512;
		}
		while (length > 0) {
			const size_t n = std::min<size_t>(length, 0x7f);
			control.push_back(uint8_t(n));
			length -= n;
		}
	}
	void empty() { control.push_back(0x00); }
	void reset() { control.push_back(0xff); }
	void rest() { control.push_back(0xfe); }

	Bytes input(const Bytes &stream) const
	{
		Bytes out = stream;
		out.insert(out.end(), control.rbegin(), control.rend());
		return out;
	}

private:
	Bytes control;
};

Bytes cutRandomly(const Bytes &stream, size_t maxChunk, unsigned seed)
{
	std::minstd_rand random(seed);
	Cuts cuts;
	for (size_t at = 0; at < stream.size();) {
		size_t n = std::min<size_t>(1 + random() % maxChunk, stream.size() - at);
		if (random() % 16 == 0)
			cuts.empty();
		cuts.chunk(n);
		at += n;
	}
	return cuts.input(stream);
}

// Cuts a few bytes either side of every packet boundary.
Bytes cutNearBoundaries(const std::vector<WirePacket> &packets)
{
	Cuts cuts;
	size_t pending = 0, i = 0;
	for (const WirePacket &p : packets) {
		const size_t size = devicesim::kPacketHeaderSize + p.payload.size();
		const size_t offset = i++ % 5; // 0..4 bytes into the packet
		const size_t before = pending + std::min(offset, size);
		cuts.chunk(before);
		pending = size - std::min(offset, size);
	}
	cuts.chunk(pending);
	return cuts.input(fuzzing::toWire(packets));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s DIR\n", argv[0]);
		return 2;
	}
	av_log_set_level(AV_LOG_ERROR); // the encoders' statistics are of no use here
	const fs::path dir = argv[1];
	const fs::path packetDir = dir / "packet-path", framingDir = dir / "framing";
	std::error_code error;
	fs::create_directories(packetDir, error);
	fs::create_directories(framingDir, error);

	const fuzzing::StreamShape shape;
	const std::vector<WirePacket> start = fuzzing::simulatorPackets(shape, 16);
	fuzzing::StreamShape larger = shape;
	larger.width = 176;
	larger.height = 144;
	const std::vector<WirePacket> resized = fuzzing::simulatorPackets(larger, 8, 100);
	if (start.empty() || resized.empty()) {
		fprintf(stderr, "the simulator's encoders (libx264, FFmpeg's AAC encoder) cannot be opened\n");
		return 1;
	}

	auto only = [](const std::vector<WirePacket> &packets, uint32_t type) {
		std::vector<WirePacket> out;
		for (const WirePacket &p : packets)
			if (p.type == type)
				out.push_back(p);
		return out;
	};
	std::vector<WirePacket> midGroup;
	for (size_t i = 0, pictures = 0; i < start.size(); i++) {
		pictures += start[i].type == devicesim::kVideoPacketType;
		if (pictures > 4)
			midGroup.push_back(start[i]);
	}
	std::vector<WirePacket> sizeChange(start.begin(), start.begin() + ptrdiff_t(start.size() / 2));
	sizeChange.insert(sizeChange.end(), resized.begin(), resized.end());
	std::vector<WirePacket> oddPackets;
	for (size_t i = 0; i < start.size() / 2; i++) {
		oddPackets.push_back(start[i]);
		if (i % 4 == 1)
			oddPackets.push_back({0, 103, uint32_t(i), {0x00, 0x00, 0x00, 0x01, 0x65}});
		if (i % 4 == 3)
			oddPackets.push_back({1, start[i].type, uint32_t(i), {}});
	}
	std::vector<WirePacket> garbage(start.begin(), start.begin() + ptrdiff_t(start.size() / 3));
	garbage.push_back({1, devicesim::kVideoPacketType, 900, devicesim::makeGarbage(700)});
	garbage.push_back({1, devicesim::kAudioPacketType, 901, devicesim::makeGarbage(300)});
	garbage.insert(garbage.end(), start.begin() + ptrdiff_t(start.size() / 3), start.end());

	const std::pair<const char *, std::vector<WirePacket>> streams[] = {
		{"stream-start", start},
		{"group-of-pictures-middle", midGroup},
		{"picture-size-change", sizeChange},
		{"unknown-and-empty-packets", oddPackets},
		{"garbage-payloads", garbage},
		{"audio-only", only(start, devicesim::kAudioPacketType)},
		{"video-only", only(start, devicesim::kVideoPacketType)},
	};
	bool ok = true;
	for (const auto &[name, packets] : streams)
		ok &= write(packetDir / name, fuzzing::toWire(packets));

	const Bytes wire = fuzzing::toWire(start);
	const Bytes huge = devicesim::makePacketHeader(devicesim::kVideoPacketType, 0, 0xffffffffu);
	const Bytes noise = devicesim::makeGarbage(200);
	const Bytes firstHalf(wire.begin(), wire.begin() + ptrdiff_t(wire.size() / 2));
	const Bytes secondStream = fuzzing::toWire(resized);

	ok &= write(framingDir / "small-cuts", cutRandomly(wire, 24, 1));
	ok &= write(framingDir / "large-cuts", cutRandomly(wire, 3000, 2));
	ok &= write(framingDir / "packet-boundaries", cutNearBoundaries(start));
	ok &= write(framingDir / "whole", wire);
	{
		// Out of step in the middle of a packet, then a reset and a new stream.
		Cuts cuts;
		cuts.chunk(firstHalf.size() + huge.size() + 40);
		cuts.reset();
		cuts.rest();
		ok &= write(framingDir / "huge-header-then-reset",
			    cuts.input(concat({firstHalf, huge, devicesim::makeGarbage(40), secondStream})));
	}
	{
		Cuts cuts;
		cuts.chunk(firstHalf.size());
		cuts.chunk(noise.size());
		cuts.chunk(100);
		cuts.reset();
		cuts.rest();
		ok &= write(framingDir / "garbage-between-packets",
			    cuts.input(concat({firstHalf, noise, Bytes(100, 0xff), secondStream})));
	}
	if (!ok) {
		fprintf(stderr, "cannot write the seed corpus under %s\n", dir.c_str());
		return 1;
	}
	return 0;
}
