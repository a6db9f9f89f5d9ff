// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/start_code.hpp"

size_t afterStartCode(const uint8_t *bytes, size_t n, size_t from)
{
	for (size_t i = from; i + 2 < n; i++) {
		if (bytes[i + 2] > 1) {
			i += 2; // no start code can end before i + 3
			continue;
		}
		if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
			return i + 3;
	}
	return n;
}
