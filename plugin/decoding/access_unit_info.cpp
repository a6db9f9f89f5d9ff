// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/access_unit_info.hpp"

#include "decoding/start_code.hpp"

#include <algorithm>

namespace {

constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdrSlice = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

// Reads the bits of one NAL unit's payload, dropping the emulation
// prevention bytes (00 00 03). Past the end it reads zeros and fails.
class RbspReader {
public:
	RbspReader(const uint8_t *begin, const uint8_t *end) : next(begin), end(end) {}

	uint32_t bit()
	{
		if (bitsLeft == 0 && !load()) {
			failed = true;
			return 0;
		}
		bitsLeft--;
		return (current >> bitsLeft) & 1;
	}
	uint32_t bits(int n)
	{
		uint32_t value = 0;
		while (n-- > 0)
			value = (value << 1) | bit();
		return value;
	}
	// Exp-Golomb code number; values beyond 32 bits fail.
	uint64_t ue()
	{
		int zeros = 0;
		while (bit() == 0) {
			if (failed || ++zeros > 32) {
				failed = true;
				return 0;
			}
		}
		return ((uint64_t(1) << zeros) - 1) + bits(zeros);
	}
	int64_t se()
	{
		uint64_t code = ue();
		return (code & 1) ? int64_t((code + 1) / 2) : -int64_t(code / 2);
	}

	bool failed = false;

private:
	bool load()
	{
		if (next >= end)
			return false;
		if (zeros >= 2 && *next == 3) {
			zeros = 0;
			if (++next >= end)
				return false;
		}
		current = *next++;
		zeros = current == 0 ? zeros + 1 : 0;
		bitsLeft = 8;
		return true;
	}

	const uint8_t *next;
	const uint8_t *end;
	uint32_t current = 0;
	int bitsLeft = 0;
	int zeros = 0;
};

bool hasChromaFields(uint32_t profile)
{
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
		return true;
	default:
		return false;
	}
}

void skipScalingList(RbspReader &in, int size)
{
	int64_t last = 8, next = 8;
	for (int j = 0; j < size && !in.failed; j++) {
		if (next != 0)
			next = (last + in.se() + 256) % 256;
		last = next == 0 ? last : next;
	}
}

// The picture size of an SPS (its payload after the NAL header byte), as
// H.264 7.3.2.1.1 lays it out.
std::optional<AccessUnitInfo::Size> readSpsSize(RbspReader in)
{
	uint32_t profile = in.bits(8);
	in.bits(16); // constraint flags, level_idc
	in.ue();     // seq_parameter_set_id
	uint64_t chromaFormat = 1;
	uint64_t bitDepth = 8;
	if (hasChromaFields(profile)) {
		chromaFormat = in.ue();
		if (chromaFormat > 3)
			return std::nullopt;
		if (chromaFormat == 3)
			in.bit(); // separate_colour_plane_flag
		const uint64_t lumaDepth = in.ue() + 8;
		const uint64_t chromaDepth = in.ue() + 8;
		bitDepth = std::max(lumaDepth, chromaDepth);
		if (bitDepth > 14)
			return std::nullopt;
		in.bit();       // qpprime_y_zero_transform_bypass_flag
		if (in.bit()) { // seq_scaling_matrix_present_flag
			for (int i = 0; i < (chromaFormat != 3 ? 8 : 12) && !in.failed; i++)
				if (in.bit())
					skipScalingList(in, i < 6 ? 16 : 64);
		}
	}
	in.ue(); // log2_max_frame_num_minus4
	uint64_t pocType = in.ue();
	if (pocType == 0) {
		in.ue(); // log2_max_pic_order_cnt_lsb_minus4
	} else if (pocType == 1) {
		in.bit(); // delta_pic_order_always_zero_flag
		in.se();  // offset_for_non_ref_pic
		in.se();  // offset_for_top_to_bottom_field
		uint64_t cycle = in.ue();
		if (cycle > 255)
			return std::nullopt;
		for (uint64_t i = 0; i < cycle && !in.failed; i++)
			in.se();
	}
	in.ue();  // max_num_ref_frames
	in.bit(); // gaps_in_frame_num_value_allowed_flag
	uint64_t widthInMbs = in.ue() + 1;
	uint64_t heightInMapUnits = in.ue() + 1;
	uint32_t frameMbsOnly = in.bit();
	if (!frameMbsOnly)
		in.bit(); // mb_adaptive_frame_field_flag
	in.bit();         // direct_8x8_inference_flag
	uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
	if (in.bit()) {
		cropLeft = in.ue();
		cropRight = in.ue();
		cropTop = in.ue();
		cropBottom = in.ue();
	}
	if (in.failed)
		return std::nullopt;

	uint64_t width = widthInMbs * 16;
	uint64_t height = heightInMapUnits * 16 * (2 - frameMbsOnly);
	uint64_t cropUnitX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
	uint64_t cropUnitY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
	uint64_t cropX = (cropLeft + cropRight) * cropUnitX;
	uint64_t cropY = (cropTop + cropBottom) * cropUnitY;
	// Cropping that leaves nothing is ignored, as decoders do.
	if (cropX < width)
		width -= cropX;
	if (cropY < height)
		height -= cropY;
	return AccessUnitInfo::Size{width, height, uint32_t(chromaFormat), uint32_t(bitDepth)};
}

} // namespace

uint64_t AccessUnitInfo::Size::rawBytes() const
{
	// Samples per picture in quarters of the luma count: 4:2:0 has 6, 4:4:4 12.
	static constexpr uint64_t quarters[] = {4, 6, 8, 12};
	if (width > (uint64_t(1) << 24) || height > (uint64_t(1) << 24))
		return UINT64_MAX;
	const uint64_t samples = width * height * quarters[chromaFormat & 3] / 4;
	return samples * (bitDepth > 8 ? 2 : 1);
}

AccessUnitInfo AccessUnitInfo::inspect(const uint8_t *bytes, size_t n)
{
	AccessUnitInfo info;
	size_t nal = afterStartCode(bytes, n, 0);
	while (nal < n) {
		const uint8_t type = bytes[nal] & 0x1f;
		if (type >= kNalSlice && type <= kNalIdrSlice) {
			// The slice data (most of the payload) is not read.
			info.slice = true;
			info.idr = type == kNalIdrSlice;
			break;
		}
		size_t following = afterStartCode(bytes, n, nal);
		// The NAL unit ends where the next start code begins; its
		// zero bytes belong to the start code.
		size_t end = following == n ? n : following - 3;
		while (end > nal && bytes[end - 1] == 0)
			end--;
		if (type == kNalSps) {
			if (!info.sequenceParameterSet)
				info.announcedSize = readSpsSize(RbspReader(bytes + nal + 1, bytes + end));
			info.sequenceParameterSet = true;
		} else if (type == kNalPps) {
			info.pictureParameterSet = true;
		}
		nal = following;
	}
	return info;
}
