// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts that come from a device (its name, its UDID) as the properties show
// them and the log and the console write them. A device may send any bytes:
// control characters would start forged lines or move the cursor of a
// terminal, bytes that are not UTF-8 are not text at all, and a name may be
// as long as the lockdown answer. None of that reaches a label, a status line
// or a log line as it came.
namespace status {

// How many characters of a device's text are shown, at most; a longer text
// ends in "…" (counted among them).
constexpr size_t kShownCharacters = 64;

// A name as shown: every control character (C0, DEL, C1) and every byte that
// is not part of valid UTF-8 becomes U+FFFD, and the text is cut to
// kShownCharacters. Reads no more of the name than it shows.
std::string shownName(std::string_view name);

// A UDID as shown: the same, but with escapes instead of U+FFFD ("\x0a", and
// "\\" for a backslash), so that two UDIDs that differ are shown differently
// (as far as they are not cut).
std::string shownUdid(std::string_view udid);

// Whether a shown name says anything: not empty, and not only spaces and
// U+FFFD. A name that does not is shown as the device's UDID.
bool isUsableName(std::string_view shown);

bool isValidUtf8(std::string_view text);

} // namespace status
