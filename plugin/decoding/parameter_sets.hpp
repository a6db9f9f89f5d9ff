// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The sequence and picture parameter sets one H.264 Annex B payload carries,
// wherever they stand in it (behind a slice too: the decoder takes them all).
// Two records are equal when the payloads carry the same units, byte for
// byte, in the same order.
class ParameterSets {
public:
	// Reads the whole payload (the slice data is only searched for start
	// codes); never reads past n bytes.
	static ParameterSets find(const uint8_t *bytes, size_t n);

	bool empty() const { return units.empty(); }
	bool operator==(const ParameterSets &other) const = default;

private:
	// Each SPS and PPS unit as a 4-byte length, then its bytes (trailing
	// zero bytes dropped, emulation prevention bytes kept).
	std::vector<uint8_t> units;
};
