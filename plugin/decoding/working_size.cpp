// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/working_size.hpp"

#include <algorithm>

void WorkingSize::add(size_t bytes)
{
	// The 129th packet closes the full window, so its own size counts towards the new one.
	if (count == kWindow) {
		previous = current;
		current = 0;
		count = 0;
	}
	current = std::max(current, bytes);
	count++;
}

size_t WorkingSize::recent() const
{
	return std::max(current, previous);
}
