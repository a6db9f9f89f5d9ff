// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

namespace testsupport {

// Whether malloc is glibc's: a sanitizer build brings an allocator of its own,
// which glibc's statistics and trims do not see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kGlibcMalloc = false;
#else
inline constexpr bool kGlibcMalloc = true;
#endif

// This process's resident set size in MiB (/proc/self/statm); 0 when it
// cannot be read.
double residentMb();

} // namespace testsupport
