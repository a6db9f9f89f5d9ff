// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

// The position just after the next H.264 Annex B start code (00 00 01) at or
// after from, or n when there is none. Never reads past n bytes.
size_t afterStartCode(const uint8_t *bytes, size_t n, size_t from);
