// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

namespace testsupport {

// This process's resident set size in MiB (/proc/self/statm); 0 when it
// cannot be read.
double residentMb();

} // namespace testsupport
