// SPDX-License-Identifier: GPL-2.0-or-later
#include "stream_rewrite.hpp"

#include <optional>

namespace decodingtest {

namespace {

// Rewrites H.264 units bit by bit, either giving their SPS another picture size or dropping
// repeated parameter sets. forEachNal cuts a unit into NAL units, and for each SPS
// withAnnouncedSize runs unescape, resizedSps and escapeInto in that order, because fields can
// only be parsed once the emulation bytes are out. Inside resizedSps, Copier moves fields from
// BitReader to BitWriter, while replaced fields are read from one and written to the other
// separately, so both must follow the syntax order exactly.
class BitReader {
public:
	explicit BitReader(const std::vector<uint8_t> &bytes) : data(bytes) {}

	bool atEnd() const { return offset >= data.size() * 8; }
	size_t position() const { return offset; }
	// Reading past the end yields 0 and sets failed, which is never cleared, so callers may parse
	// on and check once at the end.
	uint32_t bit()
	{
		if (atEnd()) {
			failed = true;
			return 0;
		}
		uint32_t value = (data[offset / 8] >> (7 - offset % 8)) & 1;
		offset++;
		return value;
	}
	uint32_t bits(int n)
	{
		uint32_t value = 0;
		while (n-- > 0)
			value = (value << 1) | bit();
		return value;
	}
	// Exp-Golomb: n zeros, a one, then n more bits. 00101 has two zeros, so the value is (4 - 1) +
	// 1 = 4. The failed test ends the loop when the data runs out, since bit() then returns 0
	// forever; more than 31 zeros would not fit the shift.
	uint32_t ue()
	{
		int zeros = 0;
		while (!failed && bit() == 0)
			zeros++;
		if (zeros > 31) {
			failed = true;
			return 0;
		}
		return ((1u << zeros) - 1) + bits(zeros);
	}

	bool failed = false;

private:
	// Held by reference, so the vector must outlive the reader.
	const std::vector<uint8_t> &data;
	size_t offset = 0;
};

class BitWriter {
public:
	void bit(uint32_t value)
	{
		if (count % 8 == 0)
			bytes.push_back(0);
		if (value)
			bytes.back() |= uint8_t(0x80 >> (count % 8));
		count++;
	}
	void bits(uint32_t value, int n)
	{
		while (n-- > 0)
			bit((value >> n) & 1);
	}
	// The inverse of BitReader::ue: 4 becomes coded 5 (101), length 2, written as 00 and then 101.
	// The sum is 64 bits wide so that adding one cannot wrap.
	void ue(uint32_t value)
	{
		uint64_t coded = uint64_t(value) + 1;
		int length = 0;
		while ((coded >> length) > 1)
			length++;
		bits(0, length);
		bits(uint32_t(coded), length + 1);
	}

	std::vector<uint8_t> bytes;

private:
	size_t count = 0;
};

// Reads ue/se fields from the reader and writes them unchanged.
struct Copier {
	BitReader &in;
	BitWriter &out;
	uint32_t bits(int n)
	{
		uint32_t value = in.bits(n);
		out.bits(value, n);
		return value;
	}
	uint32_t ue()
	{
		uint32_t value = in.ue();
		out.ue(value);
		return value;
	}
};

std::vector<uint8_t> unescape(const uint8_t *begin, const uint8_t *end)
{
	std::vector<uint8_t> rbsp;
	int zeros = 0;
	for (const uint8_t *p = begin; p < end; p++) {
		// In 00 00 03 the 03 is only an escape; dropping it also restarts the zero count.
		if (zeros >= 2 && *p == 3) {
			zeros = 0;
			continue;
		}
		zeros = *p == 0 ? zeros + 1 : 0;
		rbsp.push_back(*p);
	}
	return rbsp;
}

void escapeInto(const std::vector<uint8_t> &rbsp, std::vector<uint8_t> &out)
{
	int zeros = 0;
	for (uint8_t byte : rbsp) {
		// After two zeros a byte of 0 to 3 could look like a start code or an escape, so 00 00 01
		// goes out as 00 00 03 01.
		if (zeros >= 2 && byte <= 3) {
			out.push_back(3);
			zeros = 0;
		}
		zeros = byte == 0 ? zeros + 1 : 0;
		out.push_back(byte);
	}
}

// The SPS payload (after its one-byte NAL header) rewritten.
std::optional<std::vector<uint8_t>> resizedSps(const std::vector<uint8_t> &rbsp, int width, int height)
{
	BitReader in(rbsp);
	BitWriter out;
	Copier copy{in, out};
	uint32_t profile = copy.bits(8);
	copy.bits(16); // constraint flags, level
	copy.ue();     // seq_parameter_set_id
	// Only these profiles carry the chroma format and bit depth fields here; reading them for
	// another profile would shift every later field.
	switch (profile) {
	case 100:
	case 110:
	case 122:
	case 244:
	case 44:
	case 83:
	case 86:
	case 118:
	case 128:
	case 138:
	case 139:
	case 134:
	case 135:
		if (copy.ue() == 3) // chroma_format_idc
			copy.bits(1);
		copy.ue();             // bit_depth_luma_minus8
		copy.ue();             // bit_depth_chroma_minus8
		copy.bits(1);          // qpprime_y_zero_transform_bypass
		// Scaling lists have a syntax of their own that is not parsed here, so the position of the
		// size fields would be unknown.
		if (copy.bits(1) != 0) // seq_scaling_matrix_present
			return std::nullopt;
		break;
	default:
		break;
	}
	copy.ue(); // log2_max_frame_num_minus4
	uint32_t pocType = copy.ue();
	if (pocType == 0) {
		copy.ue();
	} else if (pocType == 1) {
		copy.bits(1);
		copy.ue(); // offset_for_non_ref_pic (se, copied as its code number)
		copy.ue(); // offset_for_top_to_bottom_field
		uint32_t cycle = copy.ue();
		// The count comes from the stream; checking failed stops a huge one as soon as the data
		// ends.
		for (uint32_t i = 0; i < cycle && !in.failed; i++)
			copy.ue();
	}
	copy.ue();    // max_num_ref_frames
	copy.bits(1); // gaps_in_frame_num_allowed

	// The old size is read from the input only, to move past it; the new one is written after the
	// frame flag is known.
	in.ue(); // pic_width_in_mbs_minus1
	in.ue(); // pic_height_in_map_units_minus1
	uint32_t frameMbsOnly = in.bit();
	out.ue(uint32_t(width / 16 - 1));
	// Without frameMbsOnly the height counts in units of two macroblocks: 8192 gives 511 for
	// frames only, otherwise 255.
	out.ue(uint32_t(height / 16 / (frameMbsOnly ? 1 : 2) - 1));
	out.bit(frameMbsOnly);
	if (!frameMbsOnly)
		copy.bits(1); // mb_adaptive_frame_field
	copy.bits(1);         // direct_8x8_inference
	// The old offsets still have to be consumed, or the VUI copy would start in the wrong place.
	if (in.bit()) {       // frame_cropping: dropped
		for (int i = 0; i < 4; i++)
			in.ue();
	}
	out.bit(0);
	// The VUI as it was, up to and with the stop bit; the writer pads with zeros.
	size_t stopBit = rbsp.size() * 8;
	// Ends one past the last set bit. The new fields may differ in length, so the old zero padding
	// would no longer fit the byte alignment.
	while (stopBit > 0 && !((rbsp[(stopBit - 1) / 8] >> (7 - (stopBit - 1) % 8)) & 1))
		stopBit--;
	while (in.position() < stopBit)
		out.bit(in.bit());
	if (in.failed)
		return std::nullopt;
	return out.bytes;
}

// Calls onNal(header, end) for each NAL unit of the access unit, header being
// the position of its header byte and end the position after it; the bytes
// from start to header are its start code (with any zeros before it).
template<typename OnNal>
void forEachNal(const std::vector<uint8_t> &unit, OnNal &&onNal)
{
	size_t i = 0;
	// Each round starts where the last NAL unit ended, so the ranges from start to end cover the
	// unit without holes or overlap.
	while (i < unit.size()) {
		size_t start = i;
		while (i + 2 < unit.size() && !(unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1))
			i++;
		// No start code is left: the remaining bytes are passed with header equal to end, so a
		// callback must compare the two before reading a header byte.
		if (i + 2 >= unit.size()) {
			onNal(start, unit.size(), unit.size());
			return;
		}
		size_t header = i + 3;
		size_t next = header;
		// Stopping at 00 00 00 as well leaves the extra zero of a four-byte start code to the next
		// NAL unit.
		while (next + 2 < unit.size() &&
		       !(unit[next] == 0 && unit[next + 1] == 0 && (unit[next + 2] == 1 || unit[next + 2] == 0)))
			next++;
		if (next + 2 >= unit.size())
			next = unit.size();
		onNal(start, header, next);
		i = next;
	}
}

} // namespace

Payloads withAnnouncedSize(const Payloads &units, int width, int height)
{
	Payloads result;
	bool ok = true;
	for (const std::vector<uint8_t> &unit : units) {
		std::vector<uint8_t> rewritten;
		forEachNal(unit, [&](size_t start, size_t header, size_t end) {
			rewritten.insert(rewritten.end(), unit.begin() + long(start), unit.begin() + long(header));
			// The low five bits of the header byte are the NAL unit type; 7 is an SPS.
			if (header < end && (unit[header] & 0x1f) == 7) {
				std::vector<uint8_t> rbsp = unescape(unit.data() + header + 1, unit.data() + end);
				std::optional<std::vector<uint8_t>> sps = resizedSps(rbsp, width, height);
				if (!sps) {
					// The return leaves only this callback and the walk goes on; ok makes the
					// whole result empty in the end.
					ok = false;
					return;
				}
				rewritten.push_back(unit[header]);
				escapeInto(*sps, rewritten);
			} else {
				rewritten.insert(rewritten.end(), unit.begin() + long(header),
						 unit.begin() + long(end));
			}
		});
		result.push_back(std::move(rewritten));
	}
	return ok ? result : Payloads{};
}

Payloads withParameterSetsOnlyFirst(const Payloads &units)
{
	Payloads result;
	for (const std::vector<uint8_t> &unit : units) {
		// The first unit is copied whole, whether or not it holds parameter sets.
		if (result.empty()) {
			result.push_back(unit);
			continue;
		}
		std::vector<uint8_t> rewritten;
		forEachNal(unit, [&](size_t start, size_t header, size_t end) {
			// Bytes without a header count as type 0 and are therefore kept.
			const uint8_t type = header < end ? unit[header] & 0x1f : 0;
			if (type != 7 && type != 8)
				rewritten.insert(rewritten.end(), unit.begin() + long(start), unit.begin() + long(end));
		});
		// Pushed even when nothing remains, so the result has as many units as the input.
		result.push_back(std::move(rewritten));
	}
	return result;
}

} // namespace decodingtest
