// SPDX-License-Identifier: GPL-2.0-or-later
// The framing of the companion app's stream (portal::SimpleDataPacketProtocol)
// against a reference parser written the obvious way, with the stream cut at
// arbitrary points and the framing reset in between.
//
// Input: the stream bytes are taken from the front, the control bytes that
// cut them from the back (the way FuzzedDataProvider splits an input), one
// control byte per step:
//   0x00..0x7f  a chunk of that many bytes (0: an empty chunk)
//   0x80..0xfd  a chunk of (c - 0x7f) * 512 bytes
//   0xfe        the rest of the stream bytes as one chunk
//   0xff        reset
// Chunks end early where the stream bytes do; once the control bytes run out
// the rest goes as one chunk.
//
// After every step: the packets returned, isBroken(), brokenPayloadSize() and
// bufferedBytes() are the reference's; a broken framing returns nothing and
// holds nothing until reset; the heap the framing holds follows the bytes it
// was given, never the payload size a header announces.

#include "portal/simple_data_packet_protocol.hpp"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

using portal::SimpleDataPacketProtocol;
using Packet = SimpleDataPacketProtocol::DataPacket;

[[noreturn]] void fail(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	fputs("framing check failed: ", stderr);
	vfprintf(stderr, format, args);
	fputc('\n', stderr);
	va_end(args);
	abort();
}

uint32_t bigEndian32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Keeps every byte since the last reset and walks it from the start: no
// buffer management to get wrong.
class ReferenceFraming {
public:
	std::vector<Packet> feed(const uint8_t *bytes, size_t n)
	{
		std::vector<Packet> packets;
		if (broken)
			return packets;
		stream.insert(stream.end(), bytes, bytes + n);
		while (stream.size() - parsed >= SimpleDataPacketProtocol::kHeaderSize) {
			const uint8_t *header = stream.data() + parsed;
			uint32_t size = bigEndian32(header + 12);
			if (size > SimpleDataPacketProtocol::kMaxPayloadSize) {
				broken = true;
				badPayloadSize = size;
				return packets;
			}
			if (stream.size() - parsed - SimpleDataPacketProtocol::kHeaderSize < size)
				break;
			Packet &p = packets.emplace_back();
			p.version = bigEndian32(header);
			p.type = bigEndian32(header + 4);
			p.tag = bigEndian32(header + 8);
			p.data.assign(header + SimpleDataPacketProtocol::kHeaderSize,
				      header + SimpleDataPacketProtocol::kHeaderSize + size);
			parsed += SimpleDataPacketProtocol::kHeaderSize + size;
		}
		return packets;
	}

	void reset()
	{
		stream.clear();
		parsed = 0;
		broken = false;
		badPayloadSize = 0;
	}

	size_t buffered() const { return broken ? 0 : stream.size() - parsed; }
	size_t heapBytes() const { return stream.capacity(); }

	bool broken = false;
	uint32_t badPayloadSize = 0;

private:
	std::vector<uint8_t> stream;
	size_t parsed = 0;
};

void comparePackets(const std::vector<Packet> &got, const std::vector<Packet> &want, size_t step)
{
	if (got.size() != want.size())
		fail("step %zu: %zu packets returned, the reference has %zu", step, got.size(), want.size());
	for (size_t i = 0; i < got.size(); i++) {
		const Packet &g = got[i], &w = want[i];
		if (g.version != w.version || g.type != w.type || g.tag != w.tag)
			fail("step %zu, packet %zu: header words %u/%u/%u, the reference has %u/%u/%u", step, i,
			     g.version, g.type, g.tag, w.version, w.type, w.tag);
		if (g.data != w.data)
			fail("step %zu, packet %zu: %zu payload bytes that differ from the reference's %zu", step, i,
			     g.data.size(), w.data.size());
	}
}

// Room for the framing's own bookkeeping over the bytes it holds.
constexpr size_t kHeapSlack = 4096;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The framing announces each object on standard output; a run makes
	// millions of them.
	int null = open("/dev/null", O_WRONLY);
	if (null >= 0) {
		dup2(null, STDOUT_FILENO);
		close(null);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const size_t heapAtStart = __sanitizer_get_current_allocated_bytes();
	// Bytes the framing was ever handed at once (held plus one chunk): what
	// its heap may follow.
	size_t mostInHand = 0;
	{
		SimpleDataPacketProtocol framing;
		ReferenceFraming reference;
		size_t front = 0, back = size, step = 0;
		while (front < back) {
			step++;
			const uint8_t control = data[--back];
			size_t length = back - front; // 0xfe: the rest
			if (control == 0xff) {
				framing.reset();
				reference.reset();
				if (framing.isBroken() || framing.brokenPayloadSize() != 0 ||
				    framing.bufferedBytes() != 0)
					fail("step %zu: reset left broken=%d, size %u, %zu bytes held", step,
					     framing.isBroken(), framing.brokenPayloadSize(), framing.bufferedBytes());
				continue;
			}
			if (control < 0x80)
				length = control;
			else if (control < 0xfe)
				length = size_t(control - 0x7f) * 512;
			length = std::min(length, back - front);

			const bool wasBroken = framing.isBroken();
			const uint32_t wasBadSize = framing.brokenPayloadSize();
			mostInHand = std::max(mostInHand, framing.bufferedBytes() + length);

			std::vector<Packet> got =
				framing.processData(std::vector<uint8_t>(data + front, data + front + length));
			std::vector<Packet> want = reference.feed(data + front, length);
			front += length;

			comparePackets(got, want, step);
			if (framing.isBroken() != reference.broken)
				fail("step %zu: isBroken() is %d, the reference says %d", step, framing.isBroken(),
				     reference.broken);
			if (framing.brokenPayloadSize() != reference.badPayloadSize)
				fail("step %zu: brokenPayloadSize() is %u, the reference says %u", step,
				     framing.brokenPayloadSize(), reference.badPayloadSize);
			if (framing.bufferedBytes() != reference.buffered())
				fail("step %zu: %zu bytes buffered, the reference holds %zu", step,
				     framing.bufferedBytes(), reference.buffered());
			if (wasBroken &&
			    (!got.empty() || !framing.isBroken() || framing.brokenPayloadSize() != wasBadSize))
				fail("step %zu: a broken framing returned %zu packets or changed its state", step,
				     got.size());

			got.clear();
			got.shrink_to_fit();
			want.clear();
			want.shrink_to_fit();
			const size_t heapNow = __sanitizer_get_current_allocated_bytes();
			const size_t held = heapNow > heapAtStart + reference.heapBytes()
						    ? heapNow - heapAtStart - reference.heapBytes()
						    : 0;
			if (held > 2 * mostInHand + kHeapSlack)
				fail("step %zu: the framing holds %zu heap bytes, though it was never handed more than %zu "
				     "at once",
				     step, held, mostInHand);
		}
	}
	return 0;
}
