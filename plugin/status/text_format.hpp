// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace status {

// Replaces %1 to %9 in pattern with the arguments, in order; "%%" gives "%".
// Locale texts use this instead of printf formats, so that a translation with
// a wrong placeholder shows a wrong word, never reads a missing argument.
std::string formatText(std::string_view pattern, std::initializer_list<std::string_view> args);

// The text of a locale key of the module, with its placeholders replaced.
std::string localText(const char *key, std::initializer_list<std::string_view> args = {});

} // namespace status
