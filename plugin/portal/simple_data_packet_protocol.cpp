// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/simple_data_packet_protocol.hpp"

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

	if (buffer.empty())
		buffer = std::move(data); // nothing pending: parse the chunk in place
	else if (!data.empty())
		buffer.insert(buffer.end(), data.begin(), data.end());

	// Packets are read from `offset` on; the consumed front is dropped once,
	// at the end, so the cost is linear in the bytes received.
	size_t offset = 0;
	while (buffer.size() - offset >= kHeaderSize) {
		const uint8_t *header = buffer.data() + offset;
		const uint32_t payloadSize = readBigEndian32(header + 12);
		if (payloadSize > kMaxPayloadSize) {
			broken = true;
			badPayloadSize = payloadSize;
			buffer.clear();
			buffer.shrink_to_fit();
			return packets;
		}
		if (buffer.size() - offset < kHeaderSize + uint64_t(payloadSize))
			break;

		DataPacket &packet = packets.emplace_back();
		packet.version = readBigEndian32(header);
		packet.type = readBigEndian32(header + 4);
		packet.tag = readBigEndian32(header + 8);
		packet.data.assign(header + kHeaderSize, header + kHeaderSize + payloadSize);
		offset += kHeaderSize + payloadSize;
	}

	if (offset == buffer.size())
		buffer.clear();
	else if (offset > 0)
		buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(offset));
	return packets;
}

void SimpleDataPacketProtocol::reset()
{
	buffer.clear();
	broken = false;
	badPayloadSize = 0;
}

} // namespace portal
