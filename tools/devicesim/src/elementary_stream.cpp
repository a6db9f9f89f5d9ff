// SPDX-License-Identifier: GPL-2.0-or-later
#include "devicesim/elementary_stream.hpp"

#include <array>
#include <fstream>
#include <iterator>

namespace devicesim {

namespace {

// Each cast keeps only the low eight bits, so 0x01020304 is appended as 01 02 03 04 whatever the
// host's byte order.
void putBigEndian32(std::vector<uint8_t> &out, uint32_t value)
{
	out.push_back(static_cast<uint8_t>(value >> 24));
	out.push_back(static_cast<uint8_t>(value >> 16));
	out.push_back(static_cast<uint8_t>(value >> 8));
	out.push_back(static_cast<uint8_t>(value));
}

// Length of the start code at position i (3 or 4), or 0 when there is none.
size_t startCodeAt(const std::vector<uint8_t> &s, size_t i)
{
	// The size tests come first so that short-circuiting prevents a read past the end. At the
	// first zero of 00 00 00 01 this test fails on the third byte and the next one returns 4, so a
	// left-to-right scan meets the long form before the short one inside it.
	if (i + 3 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
		return 3;
	if (i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1)
		return 4;
	return 0;
}

} // namespace

// The four words are big-endian, unlike the little-endian usbmuxd header. payloadSize is written
// as given, so a header can announce a payload that never follows.
std::vector<uint8_t> makePacketHeader(uint32_t type, uint32_t tag, uint32_t payloadSize, uint32_t version)
{
	std::vector<uint8_t> out;
	out.reserve(kPacketHeaderSize);
	putBigEndian32(out, version);
	putBigEndian32(out, type);
	putBigEndian32(out, tag);
	putBigEndian32(out, payloadSize);
	return out;
}

std::vector<uint8_t> makePacket(uint32_t type, uint32_t tag, const std::vector<uint8_t> &payload, uint32_t version)
{
	std::vector<uint8_t> out = makePacketHeader(type, tag, static_cast<uint32_t>(payload.size()), version);
	out.insert(out.end(), payload.begin(), payload.end());
	return out;
}

// Works in two passes: cut the stream into NAL units at the start codes, then join them into
// access units, start codes included.
std::vector<std::vector<uint8_t>> splitAnnexBAccessUnits(const std::vector<uint8_t> &stream)
{
	// NAL units as [start, end) ranges that include their start code.
	struct Nal {
		size_t begin, payload, end;
	};
	std::vector<Nal> nals;
	size_t i = 0;
	// Bytes ahead of the first start code belong to no unit and are dropped.
	while (i < stream.size() && startCodeAt(stream, i) == 0)
		i++;
	while (i < stream.size()) {
		// Never 0 here, since both scans stop only at a start code or at the end; this keeps i
		// moving forward.
		size_t sc = startCodeAt(stream, i);
		size_t payload = i + sc;
		size_t j = payload;
		while (j < stream.size() && startCodeAt(stream, j) == 0)
			j++;
		// A 4-byte start code's leading zero belongs to the next unit, not to
		// this one's trailing bytes.
		nals.push_back({i, payload, j});
		i = j;
	}

	std::vector<std::vector<uint8_t>> units;
	std::vector<uint8_t> current;
	bool currentHasSlice = false;
	for (const Nal &n : nals) {
		if (n.payload >= n.end)
			continue;
		// The low five bits hold the H.264 NAL type: 0x65 gives 5, an IDR slice, and 0x41 gives 1,
		// a non-IDR slice.
		uint8_t type = stream[n.payload] & 0x1f;
		bool slice = type == 1 || type == 5;
		bool startsUnit = false;
		// Before the first slice nothing can split, so SPS, PPS and SEI stay with the picture they
		// precede: SPS, PPS, IDR, P gives two units.
		if (currentHasSlice) {
			if (slice) {
				// first_mb_in_slice is ue(v); 0 is coded as a single 1 bit.
				startsUnit = n.payload + 1 < n.end && (stream[n.payload + 1] & 0x80) != 0;
			} else {
				startsUnit =
					type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
			}
		}
		if (startsUnit) {
			units.push_back(std::move(current));
			// A moved-from vector has an unspecified value, so it is emptied explicitly before
			// reuse.
			current.clear();
			currentHasSlice = false;
		}
		current.insert(current.end(), stream.begin() + static_cast<std::ptrdiff_t>(n.begin),
			       stream.begin() + static_cast<std::ptrdiff_t>(n.end));
		currentHasSlice = currentHasSlice || slice;
	}
	// No later unit triggers the push of the last one.
	if (!current.empty())
		units.push_back(std::move(current));
	return units;
}

// Stops at the first bad or incomplete header or frame and returns the frames found up to there.
std::vector<std::vector<uint8_t>> splitAdtsFrames(const std::vector<uint8_t> &stream)
{
	std::vector<std::vector<uint8_t>> frames;
	size_t i = 0;
	while (i + 7 <= stream.size()) {
		if (stream[i] != 0xff || (stream[i + 1] & 0xf0) != 0xf0)
			break;
		// The 13-bit length spans three bytes and counts the header: 0x00, 0x19, 0xff gives 25 * 8
		// + 7 = 207.
		size_t length = (static_cast<size_t>(stream[i + 3] & 0x03) << 11) |
				(static_cast<size_t>(stream[i + 4]) << 3) | (stream[i + 5] >> 5);
		// A length of 0 would otherwise leave i in place and loop for ever.
		if (length < 7 || i + length > stream.size())
			break;
		frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(i),
				    stream.begin() + static_cast<std::ptrdiff_t>(i + length));
		i += length;
	}
	return frames;
}

std::vector<uint8_t> makeAdtsHeader(size_t rawSize, int sampleRate, int channels)
{
	static constexpr std::array<int, 13> rates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
						      22050, 16000, 12000, 11025, 8000,  7350};
	// Stays 15 for a rate not in the table; 48000 gives 3.
	int rateIndex = 15;
	for (size_t k = 0; k < rates.size(); k++) {
		if (rates[k] == sampleRate)
			rateIndex = static_cast<int>(k);
	}
	// The field has 13 bits, so rawSize must not exceed 8184; higher bits are masked away.
	const size_t length = rawSize + 7;
	const int profile = 1; // AAC LC (audio object type 2) minus one
	std::vector<uint8_t> h(7);
	h[0] = 0xff;
	h[1] = 0xf1; // sync word end, MPEG-4, layer 0, no CRC
	// The 3-bit channel count straddles two bytes, top bit here and the lower two in h[3]. 48000
	// Hz stereo gives 0x4c here.
	h[2] = static_cast<uint8_t>((profile << 6) | (rateIndex << 2) | ((channels >> 2) & 0x1));
	h[3] = static_cast<uint8_t>(((channels & 0x3) << 6) | ((length >> 11) & 0x3));
	h[4] = static_cast<uint8_t>((length >> 3) & 0xff);
	h[5] = static_cast<uint8_t>(((length & 0x7) << 5) | 0x1f); // buffer fullness 0x7ff (VBR)
	h[6] = 0xfc;                                               // rest of the fullness, one raw block
	return h;
}

// A file that cannot be opened and an empty one both give an empty vector.
std::vector<uint8_t> readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return {};
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> makeGarbage(size_t bytes)
{
	std::vector<uint8_t> out(bytes);
	// The fixed seed makes every run produce the same bytes; it must not be zero, or the shifts
	// would keep the state at zero.
	uint64_t state = 0x9e3779b97f4a7c15ull;
	for (uint8_t &b : out) {
		// xorshift64*
		state ^= state >> 12;
		state ^= state << 25;
		state ^= state >> 27;
		b = static_cast<uint8_t>((state * 0x2545f4914f6cdd1dull) >> 56);
	}
	return out;
}

} // namespace devicesim
