// SPDX-License-Identifier: GPL-2.0-or-later
#include "stream_material.hpp"

#include "devicesim/elementary_stream.hpp"
#include "devicesim/tone_encoder.hpp"
#include "devicesim/video_encoder.hpp"
#include "portal/simple_data_packet_protocol.hpp"

namespace fuzzing {

namespace {

// Turns the simulator's encoder output into packets, packets into wire bytes, and wire bytes back
// into packets. simulatorPackets merges sound and picture by presentation time, toWire joins the
// packets' bytes in order, and fromWire reads the four big-endian header words and hands back what
// it could not cut. No state is kept between calls.
uint32_t bigEndian32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

std::vector<WirePacket> simulatorPackets(const StreamShape &shape, int videoFrames, uint32_t firstFrameNumber)
{
	devicesim::VideoEncoder video(shape.width, shape.height, shape.fps, shape.bitrateKbps, shape.keyframeInterval);
	devicesim::ToneEncoder tone(shape.toneHz, shape.sampleRate, shape.channels);
	if (!video.ok() || !tone.ok())
		return {};

	std::vector<WirePacket> packets;
	int64_t audioFrames = 0;
	for (int i = 0; i < videoFrames; i++) {
		// Audio frames that begin before this picture's time go first.
		const double pictureTime = double(i) / shape.fps;
		// With 1024 samples a frame at 48000 Hz and 30 fps, audio frames 0 and 1 (0 and 21.3 ms)
		// go before picture 1 (33.3 ms). Nothing begins before time 0, so picture 0 opens the
		// list.
		while (double(audioFrames) * tone.samplesPerFrame() / shape.sampleRate < pictureTime) {
			std::vector<uint8_t> frame = tone.next();
			if (frame.empty())
				return {};
			packets.push_back({1, devicesim::kAudioPacketType, uint32_t(audioFrames++), std::move(frame)});
		}
		std::vector<uint8_t> unit = video.encode(firstFrameNumber + uint32_t(i));
		if (unit.empty())
			return {};
		packets.push_back({1, devicesim::kVideoPacketType, firstFrameNumber + uint32_t(i), std::move(unit)});
	}
	return packets;
}

std::vector<uint8_t> toWire(const std::vector<WirePacket> &packets)
{
	std::vector<uint8_t> wire;
	for (const WirePacket &p : packets) {
		std::vector<uint8_t> bytes = devicesim::makePacket(p.type, p.tag, p.payload, p.version);
		wire.insert(wire.end(), bytes.begin(), bytes.end());
	}
	return wire;
}

std::vector<WirePacket> fromWire(const uint8_t *bytes, size_t size, std::vector<uint8_t> &rest)
{
	constexpr size_t kHeader = portal::SimpleDataPacketProtocol::kHeaderSize;
	std::vector<WirePacket> packets;
	size_t at = 0;
	// at never passes size, so this unsigned subtraction cannot wrap.
	while (size - at >= kHeader) {
		const uint8_t *header = bytes + at;
		const uint32_t payloadSize = bigEndian32(header + 12);
		// Breaking leaves at on this header, so header and payload both end up in rest.
		if (payloadSize > portal::SimpleDataPacketProtocol::kMaxPayloadSize ||
		    size - at - kHeader < payloadSize)
			break;
		packets.push_back({bigEndian32(header), bigEndian32(header + 4), bigEndian32(header + 8),
				   std::vector<uint8_t>(header + kHeader, header + kHeader + payloadSize)});
		at += kHeader + payloadSize;
	}
	rest.assign(bytes + at, bytes + size);
	return packets;
}

} // namespace fuzzing
