// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "portal/byte_buffer.hpp"

namespace portal {

// Cuts the byte stream from the companion app into packets.
//
// Wire format of one packet, all words big-endian:
//
//   0               4               8               12              16
//   +---------------+---------------+---------------+---------------+--------...
//   |    version    |     type      |      tag      | payload size  | payload
//   +---------------+---------------+---------------+---------------+--------...
//                                                    (bytes after the header)
//
// No preamble, no marker, no checksum: the next header starts right after the
// payload. A payload size above kMaxPayloadSize cannot come from the app, so
// the stream is out of step; the object then drops what it buffered, stays
// broken and ignores every byte until reset.
//
// Owned by one connection controller; not thread-safe. processData runs on the
// receive thread, reset on the disconnecting thread once that thread is joined
// (or under the owner's own lock).
class SimpleDataPacketProtocol {
public:
	struct DataPacket {
		uint32_t version = 0;
		uint32_t type = 0;
		uint32_t tag = 0;
		std::vector<uint8_t> data;
	};

	static constexpr size_t kHeaderSize = 16;
	// A 4K keyframe is a few MB; anything above this is a stream out of step.
	static constexpr uint32_t kMaxPayloadSize = 32u * 1024u * 1024u;

	SimpleDataPacketProtocol();  // writes "SimpleDataPacketProtocol created\n" to stdout
	~SimpleDataPacketProtocol(); // writes "SimpleDataPacketProtocol destroyed\n" to stdout
	SimpleDataPacketProtocol(const SimpleDataPacketProtocol &) = delete;
	SimpleDataPacketProtocol &operator=(const SimpleDataPacketProtocol &) = delete;

	// Appends the bytes and returns every packet they complete, in stream
	// order. Once broken, returns the packets completed before the bad header
	// and afterwards nothing until reset.
	std::vector<DataPacket> processData(std::vector<uint8_t> data);

	// Forgets any partial packet and the broken condition; the next chunk is
	// parsed from its first byte.
	void reset();

	// True from a header with a payload size above kMaxPayloadSize until reset.
	bool isBroken() const { return broken; }
	// The payload size of that header (0 when not broken).
	uint32_t brokenPayloadSize() const { return badPayloadSize; }

	// Bytes held for a packet not yet complete.
	size_t bufferedBytes() const { return buffer.size(); }

	// Storage up to this is kept from packet to packet. Above it, storage is
	// given back once the bytes held need less than half of it, so one large
	// packet does not pin its size for the connection's life.
	static constexpr size_t kRetainedCapacity = 1024 * 1024;

private:
	// Everything received but not yet returned; starts at a header (or is
	// empty). A large one is pages of its own (see PageAllocator).
	ByteBuffer buffer;

	// Gives back storage above kRetainedCapacity that the bytes held do not
	// need.
	void fitStorage();
	bool broken = false;
	uint32_t badPayloadSize = 0;
};

} // namespace portal
