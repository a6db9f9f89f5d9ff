// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace threads {

// The longest name the kernel keeps for a thread (its comm, without the NUL).
constexpr size_t kMaxThreadName = 15;

// Names the calling thread, as top -H, gdb and crash reports show it; a name
// longer than kMaxThreadName is cut there. Every thread the module starts
// calls it first, with a name starting "lumavey-".
void nameCurrentThread(std::string_view name);

// The calling thread's name, as the kernel has it.
std::string currentThreadName();

} // namespace threads
