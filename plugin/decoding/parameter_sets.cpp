// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/parameter_sets.hpp"

#include "decoding/start_code.hpp"

namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

} // namespace

ParameterSets ParameterSets::find(const uint8_t *bytes, size_t n)
{
	ParameterSets sets;
	size_t nal = afterStartCode(bytes, n, 0);
	while (nal < n) {
		const uint8_t type = bytes[nal] & 0x1f;
		const size_t following = afterStartCode(bytes, n, nal);
		if (type == kNalSps || type == kNalPps) {
			// The unit ends where the next start code begins; its zero
			// bytes belong to the start code.
			size_t end = following == n ? n : following - 3;
			while (end > nal && bytes[end - 1] == 0)
				end--;
			const size_t length = end - nal;
			for (int shift = 24; shift >= 0; shift -= 8)
				sets.units.push_back(uint8_t(length >> shift));
			sets.units.insert(sets.units.end(), bytes + nal, bytes + end);
		}
		nal = following;
	}
	return sets;
}
