// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace testsupport {

// Runs command through the shell and returns what it wrote to standard
// output. exitStatus, when given, receives its exit status (-1 when it did
// not exit normally).
std::string runCommand(const std::string &command, int *exitStatus = nullptr);

} // namespace testsupport
