// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Test streams made from others by rewriting their NAL units.

#include "media_fixtures.hpp"

namespace decodingtest {

// Every SPS in the units rewritten to announce width x height (multiples of
// 16; cropping is dropped), everything else kept: a decoder reads a valid SPS
// and slices that refer to it. (Encoding a real picture of 8192x8192 or more
// would take gigabytes.) Units without an SPS are kept as they are. Empty
// when an SPS uses a feature the rewrite does not know (scaling matrices).
Payloads withAnnouncedSize(const Payloads &units, int width, int height);

// The parameter sets (SPS, PPS) only in the first unit, as encoders that
// send them once per connection do.
Payloads withParameterSetsOnlyFirst(const Payloads &units);

} // namespace decodingtest
