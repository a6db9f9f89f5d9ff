#pragma once

// Streams whose sequence parameter sets announce another picture size than
// the pictures they carry: the small stream's SPS is rewritten, everything
// else is kept, so a decoder reads a valid SPS and a slice that refers to it.
// Encoding a real picture of 8192x8192 or more would take gigabytes.

#include "media_fixtures.hpp"

namespace decodingtest {

// Every SPS in the units rewritten to announce width x height (multiples of
// 16; cropping is dropped). Units without an SPS are kept as they are. Empty
// when an SPS uses a feature the rewrite does not know (scaling matrices).
Payloads withAnnouncedSize(const Payloads &units, int width, int height);

} // namespace decodingtest
