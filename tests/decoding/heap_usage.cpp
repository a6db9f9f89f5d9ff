// SPDX-License-Identifier: GPL-2.0-or-later
#include "heap_usage.hpp"

#include <malloc.h>

// Weak, so a build without a sanitizer runtime still links; the address is then null, which
// heapInUse() tests before calling.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace decodingtest {

size_t heapInUse()
{
	if (__sanitizer_get_current_allocated_bytes)
		return __sanitizer_get_current_allocated_bytes();
	const struct mallinfo2 info = mallinfo2();
	// glibc counts blocks served by mmap apart from uordblks, so large buffers show up only in
	// hblkhd.
	return info.uordblks + info.hblkhd;
}

} // namespace decodingtest
