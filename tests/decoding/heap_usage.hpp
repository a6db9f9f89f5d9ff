// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>

namespace decodingtest {

// Bytes the process has on the heap now: the sanitizer's own count in
// sanitizer builds, glibc's statistics otherwise. RSS says little here:
// the sanitizers keep freed memory in quarantine.
size_t heapInUse();

} // namespace decodingtest
