// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/text_format.hpp"

#include <obs-module.h>

namespace status {

std::string formatText(std::string_view pattern, std::initializer_list<std::string_view> args)
{
	std::string text;
	text.reserve(pattern.size() + 32);
	for (size_t i = 0; i < pattern.size(); i++) {
		const char c = pattern[i];
		// A percent sign at the very end is copied as it is, which also keeps the read of the next
		// character in range.
		if (c != '%' || i + 1 == pattern.size()) {
			text += c;
			continue;
		}
		const char next = pattern[i + 1];
		if (next == '%') {
			text += '%';
			i++;
		} else if (next >= '1' && next <= '9') {
			const size_t index = static_cast<size_t>(next - '1');
			// A placeholder without an argument vanishes: "%3" with two arguments adds nothing.
			if (index < args.size())
				text += *(args.begin() + index);
			i++;
		} else {
			// Only the sign is copied here; the next round adds the character after it, so "%d"
			// stays "%d".
			text += c;
		}
	}
	return text;
}

std::string localText(const char *key, std::initializer_list<std::string_view> args)
{
	return formatText(obs_module_text(key), args);
}

} // namespace status
