// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/simple_data_packet_protocol.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace portal {

namespace {

uint32_t readBigEndian32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

SimpleDataPacketProtocol::SimpleDataPacketProtocol()
{
	// Carries its own line end and is not flushed.
	fputs("SimpleDataPacketProtocol created\n", stdout);
}

SimpleDataPacketProtocol::~SimpleDataPacketProtocol()
{
	fputs("SimpleDataPacketProtocol destroyed\n", stdout);
}

std::vector<SimpleDataPacketProtocol::DataPacket> SimpleDataPacketProtocol::processData(std::vector<uint8_t> data)
{
	std::vector<DataPacket> packets;
	if (broken)
		return packets;

	// With nothing pending the chunk is parsed where it is and only its
	// incomplete tail is kept; otherwise it is appended to the pending bytes.
	// Storage follows the bytes received, never the size a header announces.
	const bool inPlace = buffer.empty();
	if (!inPlace)
		buffer.append(data.data(), data.size());
	const uint8_t *bytes = inPlace ? data.data() : buffer.data();
	const size_t size = inPlace ? data.size() : buffer.size();

	// Room for every packet the bytes complete, counted from the headers
	// first: a chunk of many small packets is not moved from one growing
	// array to the next.
	size_t complete = 0;
	for (size_t at = 0; size - at >= kHeaderSize; complete++) {
		const uint32_t payloadSize = readBigEndian32(bytes + at + 12);
		if (payloadSize > kMaxPayloadSize || size - at < kHeaderSize + uint64_t(payloadSize))
			break;
		at += kHeaderSize + payloadSize;
	}
	packets.reserve(complete);

	// Packets are read from `offset` on; the consumed front is dropped once,
	// at the end, so the cost is linear in the bytes received.
	size_t offset = 0;
	while (size - offset >= kHeaderSize) {
		const uint8_t *header = bytes + offset;
		const uint32_t payloadSize = readBigEndian32(header + 12);
		if (payloadSize > kMaxPayloadSize) {
			broken = true;
			badPayloadSize = payloadSize;
			buffer.clear();
			buffer.shrinkToFit();
			return packets;
		}
		if (size - offset < kHeaderSize + uint64_t(payloadSize))
			break;

		DataPacket &packet = packets.emplace_back();
		packet.version = readBigEndian32(header);
		packet.type = readBigEndian32(header + 4);
		packet.tag = readBigEndian32(header + 8);
		packet.data.assign(header + kHeaderSize, header + kHeaderSize + payloadSize);
		offset += kHeaderSize + payloadSize;
	}

	if (inPlace) {
		buffer.append(bytes + offset, size - offset);
	} else {
		buffer.eraseFront(offset);
		fitStorage();
	}
	return packets;
}

void SimpleDataPacketProtocol::reset()
{
	buffer.clear();
	fitStorage();
	broken = false;
	badPayloadSize = 0;
}

void SimpleDataPacketProtocol::fitStorage()
{
	// While a large packet comes in its storage at most doubles the bytes
	// held; once the packet is out, the rest moves to storage of its size.
	if (buffer.capacity() <= std::max(2 * buffer.size(), kRetainedCapacity))
		return;
	buffer.shrinkToFit();
}

} // namespace portal
