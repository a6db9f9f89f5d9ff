// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/simple_data_packet_protocol.hpp"

#include "portal/page_allocator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "support/stream_capture.hpp"

// Blocks of PageAllocator::kMappedFrom bytes or more asked of operator new on
// the thread that watches, while it watches. The program's own operator new
// (replacing the library's for this test program) notes them.
namespace newWatch {
thread_local bool watching = false;
constexpr size_t kSlots = 64;
std::atomic<size_t> count{0};
size_t sizes[kSlots];
} // namespace newWatch

namespace newWatch {
void *allocate(size_t size) noexcept
{
	if (watching && size >= portal::PageAllocator<uint8_t>::kMappedFrom) {
		const size_t slot = count++;
		if (slot < kSlots)
			sizes[slot] = size;
	}
	return std::malloc(size ? size : 1);
}
} // namespace newWatch

void *operator new(size_t size)
{
	if (void *p = newWatch::allocate(size))
		return p;
	throw std::bad_alloc();
}

// The nothrow form too (googletest uses it): its blocks come back to the
// operator delete below, so they must come from malloc as well.
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
	return newWatch::allocate(size);
}

// Not inlined: the compiler would take the pair for a mismatch.
__attribute__((noinline)) void operator delete(void *p) noexcept
{
	std::free(p);
}

__attribute__((noinline)) void operator delete(void *p, size_t) noexcept
{
	std::free(p);
}

__attribute__((noinline)) void operator delete(void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}

namespace {

using portal::SimpleDataPacketProtocol;
using Bytes = std::vector<uint8_t>;

struct Packet {
	uint32_t version, type, tag;
	Bytes data;
	bool operator==(const Packet &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Packet &p)
{
	return os << "{version " << p.version << ", type " << p.type << ", tag " << p.tag << ", " << p.data.size()
		  << " payload bytes}";
}

const Bytes kVideo = {
	0x00, 0x00, 0x00, 0x01,       // version 1
	0x00, 0x00, 0x00, 0x65,       // type 101
	0x00, 0x00, 0x00, 0x07,       // tag 7
	0x00, 0x00, 0x00, 0x05,       // payload size 5
	0x11, 0x22, 0x33, 0x44, 0x55, // payload
};
const Packet kVideoPacket{1, 101, 7, {0x11, 0x22, 0x33, 0x44, 0x55}};

const Bytes kAudio = {
	0x0a, 0x0b, 0x0c, 0x0d, // version 0x0a0b0c0d: every byte distinct, so byte order shows
	0x00, 0x00, 0x00, 0x66, // type 102
	0xde, 0xad, 0xbe, 0xef, // tag 0xdeadbeef
	0x00, 0x00, 0x00, 0x02, // payload size 2
	0xa0, 0xa1,             // payload
};
const Packet kAudioPacket{0x0a0b0c0d, 102, 0xdeadbeef, {0xa0, 0xa1}};

const Bytes kEmpty = {
	0x00, 0x00, 0x00, 0x00, // version 0
	0x00, 0x00, 0x01, 0x00, // type 256 (nobody handles it; framing passes it on)
	0x00, 0x00, 0x00, 0x09, // tag 9
	0x00, 0x00, 0x00, 0x00, // payload size 0, no payload
};
const Packet kEmptyPacket{0, 256, 9, {}};

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

Bytes slice(const Bytes &b, size_t from, size_t to)
{
	return Bytes(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(to));
}

std::vector<Packet> feed(SimpleDataPacketProtocol &protocol, Bytes chunk)
{
	std::vector<Packet> out;
	for (auto &p : protocol.processData(std::move(chunk)))
		out.push_back({p.version, p.type, p.tag, std::move(p.data)});
	return out;
}

struct SplitCase {
	std::string name;
	std::vector<Bytes> chunks;
	std::vector<std::vector<Packet>> expected; // per call
	size_t bufferedAfter;
};

// Where chunk boundaries fall relative to packet boundaries must not matter.
TEST(PortalFraming, SplitPointsYieldEachPacketFromTheCallThatCompletesIt)
{
	const std::vector<SplitCase> cases = {
		{"one packet, one chunk", {kVideo}, {{kVideoPacket}}, 0},
		{"split after 1 header byte", {slice(kVideo, 0, 1), slice(kVideo, 1, 21)}, {{}, {kVideoPacket}}, 0},
		{"split after 4 header bytes", {slice(kVideo, 0, 4), slice(kVideo, 4, 21)}, {{}, {kVideoPacket}}, 0},
		{"split after 15 header bytes", {slice(kVideo, 0, 15), slice(kVideo, 15, 21)}, {{}, {kVideoPacket}}, 0},
		{"split inside the payload", {slice(kVideo, 0, 18), slice(kVideo, 18, 21)}, {{}, {kVideoPacket}}, 0},
		{"one byte per chunk",
		 [] {
			 std::vector<Bytes> bytes;
			 for (uint8_t b : kVideo)
				 bytes.push_back({b});
			 return bytes;
		 }(),
		 [] {
			 std::vector<std::vector<Packet>> calls(kVideo.size());
			 calls.back() = {kVideoPacket};
			 return calls;
		 }(),
		 0},
		{"three packets in one chunk",
		 {cat({kVideo, kAudio, kEmpty})},
		 {{kVideoPacket, kAudioPacket, kEmptyPacket}},
		 0},
		{"chunk ends with 15 bytes of the next header",
		 {cat({kVideo, slice(kAudio, 0, 15)}), slice(kAudio, 15, kAudio.size())},
		 {{kVideoPacket}, {kAudioPacket}},
		 0},
		{"chunk ends with 1 byte of the next header",
		 {cat({kAudio, slice(kVideo, 0, 1)})},
		 {{kAudioPacket}},
		 1},
		{"zero-length payload consumes exactly 16 bytes",
		 {cat({kEmpty, slice(kVideo, 0, 3)})},
		 {{kEmptyPacket}},
		 3},
		{"empty chunk leaves the partial packet alone",
		 {slice(kVideo, 0, 10), {}, slice(kVideo, 10, 21)},
		 {{}, {}, {kVideoPacket}},
		 0},
		{"tail of one packet and a whole second one",
		 {slice(kVideo, 0, 17), cat({slice(kVideo, 17, 21), kAudio})},
		 {{}, {kVideoPacket, kAudioPacket}},
		 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(c.chunks.size(), c.expected.size());
		SimpleDataPacketProtocol protocol;
		for (size_t i = 0; i < c.chunks.size(); i++)
			EXPECT_EQ(feed(protocol, c.chunks[i]), c.expected[i]) << "call " << i;
		EXPECT_EQ(protocol.bufferedBytes(), c.bufferedAfter);
		EXPECT_FALSE(protocol.isBroken());
	}
}

TEST(PortalFraming, ResetDropsAHalfReceivedPacket)
{
	SimpleDataPacketProtocol protocol;
	EXPECT_TRUE(feed(protocol, slice(kVideo, 0, 18)).empty());
	protocol.reset();
	EXPECT_EQ(protocol.bufferedBytes(), 0u);
	// Parsed from its first byte, not glued to the 18 bytes before.
	EXPECT_EQ(feed(protocol, kAudio), std::vector<Packet>{kAudioPacket});
}

const Bytes kAllOnes = {
	0x00, 0x00, 0x00, 0x01, // version 1
	0x00, 0x00, 0x00, 0x65, // type 101
	0x00, 0x00, 0x00, 0x01, // tag 1
	0xff, 0xff, 0xff, 0xff, // payload size 4294967295: far above the cap
};

const Bytes kJustOverCap = {
	0x00, 0x00, 0x00, 0x01, // version 1
	0x00, 0x00, 0x00, 0x65, // type 101
	0x00, 0x00, 0x00, 0x01, // tag 1
	0x02, 0x00, 0x00, 0x01, // payload size 32 MiB + 1
};

// A payload size no app sends means the stream is out of step: the object
// keeps nothing and ignores everything until reset, so memory stays bounded.
TEST(PortalFraming, PayloadSizeAboveTheCapBreaksTheStreamUntilReset)
{
	struct CapCase {
		std::string name;
		Bytes badHeader;
		uint32_t payloadSize;
	};
	const std::vector<CapCase> cases = {
		{"all-ones payload size", kAllOnes, 0xffffffffu},
		{"one byte over 32 MiB", kJustOverCap, SimpleDataPacketProtocol::kMaxPayloadSize + 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SimpleDataPacketProtocol protocol;
		// The packets before the bad header still come out of that call.
		EXPECT_EQ(feed(protocol, cat({kVideo, c.badHeader, kAudio})), std::vector<Packet>{kVideoPacket});
		EXPECT_TRUE(protocol.isBroken());
		EXPECT_EQ(protocol.brokenPayloadSize(), c.payloadSize);
		EXPECT_EQ(protocol.bufferedBytes(), 0u);

		// Well-formed packets are ignored too: their position is unknown.
		EXPECT_TRUE(feed(protocol, cat({kVideo, kAudio})).empty());
		EXPECT_EQ(protocol.bufferedBytes(), 0u);
		EXPECT_TRUE(protocol.isBroken());

		protocol.reset();
		EXPECT_FALSE(protocol.isBroken());
		EXPECT_EQ(protocol.brokenPayloadSize(), 0u);
		EXPECT_EQ(feed(protocol, kAudio), std::vector<Packet>{kAudioPacket});
	}
}

TEST(PortalFraming, BadHeaderArrivingByteByByteBreaksOnceComplete)
{
	SimpleDataPacketProtocol protocol;
	for (size_t i = 0; i < 15; i++) {
		EXPECT_TRUE(feed(protocol, {kAllOnes[i]}).empty());
		EXPECT_FALSE(protocol.isBroken()) << "after " << i + 1 << " header bytes";
	}
	EXPECT_TRUE(feed(protocol, {kAllOnes[15]}).empty());
	EXPECT_TRUE(protocol.isBroken());
}

TEST(PortalFraming, PayloadOfExactlyTheCapIsAPacket)
{
	const uint32_t size = SimpleDataPacketProtocol::kMaxPayloadSize;
	Bytes header = {
		0x00, 0x00, 0x00, 0x01, // version 1
		0x00, 0x00, 0x00, 0x65, // type 101
		0x00, 0x00, 0x00, 0x02, // tag 2
		0x02, 0x00, 0x00, 0x00, // payload size 32 MiB exactly
	};
	SimpleDataPacketProtocol protocol;
	EXPECT_TRUE(feed(protocol, header).empty());
	EXPECT_FALSE(protocol.isBroken());

	// Delivered the way the channel would: 256 KiB chunks.
	const size_t chunk = 262144;
	std::vector<Packet> packets;
	for (size_t sent = 0; sent < size; sent += chunk) {
		Bytes part(chunk, uint8_t(sent / chunk));
		for (auto &p : feed(protocol, std::move(part)))
			packets.push_back(std::move(p));
		if (sent + chunk < size) {
			ASSERT_TRUE(packets.empty());
		}
	}
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].tag, 2u);
	ASSERT_EQ(packets[0].data.size(), size);
	EXPECT_EQ(packets[0].data[0], 0);
	EXPECT_EQ(packets[0].data[size - 1], uint8_t((size - 1) / chunk));
	EXPECT_EQ(protocol.bufferedBytes(), 0u);
}

Bytes packetBytes(uint32_t type, uint32_t tag, size_t payloadSize, uint8_t seed)
{
	Bytes out(SimpleDataPacketProtocol::kHeaderSize + payloadSize);
	const uint32_t words[4] = {1, type, tag, uint32_t(payloadSize)};
	for (size_t w = 0; w < 4; w++)
		for (size_t b = 0; b < 4; b++)
			out[w * 4 + b] = uint8_t(words[w] >> (24 - 8 * b));
	for (size_t i = 0; i < payloadSize; i++)
		out[SimpleDataPacketProtocol::kHeaderSize + i] = uint8_t(seed + i * 31 + i / 4099);
	return out;
}

// Packets of many megabytes among small ones, in chunks of odd sizes: each
// comes out whole and in order, whether it starts a chunk, sits inside one or
// follows the tail of a large one.
TEST(PortalFraming, LargePacketsAmongSmallOnesComeOutWholeInAnyChunking)
{
	const std::vector<size_t> payloadSizes = {5,       300 * 1024,      0, 3 * 1024 * 1024 + 7, 17,
						  1 << 20, 128 * 1024 - 16, 9, 5 * 1024 * 1024};
	Bytes stream;
	std::vector<Packet> expected;
	for (size_t i = 0; i < payloadSizes.size(); i++) {
		const Bytes p = packetBytes(uint32_t(101 + i % 3), uint32_t(i), payloadSizes[i], uint8_t(i));
		stream.insert(stream.end(), p.begin(), p.end());
		expected.push_back({1, uint32_t(101 + i % 3), uint32_t(i), slice(p, 16, p.size())});
	}
	for (size_t chunk : {size_t(1000), size_t(65537), size_t(262144), size_t(3 * 1024 * 1024)}) {
		SCOPED_TRACE("chunks of " + std::to_string(chunk) + " bytes");
		SimpleDataPacketProtocol protocol;
		std::vector<Packet> got;
		for (size_t at = 0; at < stream.size(); at += chunk)
			for (auto &p : feed(protocol, slice(stream, at, std::min(stream.size(), at + chunk))))
				got.push_back(std::move(p));
		ASSERT_EQ(got.size(), expected.size());
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_TRUE(got[i] == expected[i]) << "packet " << i << ": " << got[i];
		EXPECT_EQ(protocol.bufferedBytes(), 0u);
	}
}

// While a packet of many megabytes comes in, its bytes wait in pages of
// their own: the framing asks operator new (the host's malloc) for no large
// block but the payload it hands on. A buffer grown by doubling through
// malloc leaves blocks of 0.5, 1, 2 ... 16 MiB to be freed, and glibc raises
// its mmap threshold to the largest, for the whole process, for good.
TEST(PortalFraming, LargePacketTakesNoLargeBlockButItsPayloadFromOperatorNew)
{
	for (const size_t payloadSize :
	     {size_t(SimpleDataPacketProtocol::kMaxPayloadSize), size_t(6 * 1024 * 1024 + 3)}) {
		SCOPED_TRACE(std::to_string(payloadSize) + " payload bytes");
		const Bytes stream = cat({kVideo, packetBytes(103, 0, payloadSize, 1), kAudio});
		SimpleDataPacketProtocol protocol;
		std::vector<Packet> got;
		newWatch::count = 0;
		for (size_t at = 0; at < stream.size(); at += 262144) {
			Bytes chunk = slice(stream, at, std::min(stream.size(), at + 262144));
			newWatch::watching = true;
			auto packets = protocol.processData(std::move(chunk));
			newWatch::watching = false;
			for (auto &p : packets)
				got.push_back({p.version, p.type, p.tag, std::move(p.data)});
		}
		ASSERT_EQ(got.size(), 3u);
		EXPECT_EQ(got[1].data.size(), payloadSize);
		const size_t blocks = std::min(newWatch::count.load(), newWatch::kSlots);
		std::string large;
		for (size_t i = 0; i < blocks; i++)
			if (newWatch::sizes[i] != payloadSize)
				large += " " + std::to_string(newWatch::sizes[i]);
		EXPECT_TRUE(large.empty()) << "blocks of operator new besides the payload:" << large;
		EXPECT_EQ(newWatch::count.load(), 1u) << "the payload: one block";
	}
}

TEST(PortalFraming, WritesItsLifeToStandardOutput)
{
	testsupport::StreamCapture out(1);
	{
		SimpleDataPacketProtocol protocol;
		EXPECT_EQ(out.count("SimpleDataPacketProtocol created"), 1u);
		EXPECT_EQ(out.count("SimpleDataPacketProtocol destroyed"), 0u);
	}
	EXPECT_EQ(out.count("SimpleDataPacketProtocol destroyed"), 1u);
}

} // namespace
