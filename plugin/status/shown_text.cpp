// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/shown_text.hpp"

#include <cstdint>
#include <optional>

namespace status {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";    // U+2026

// The length of the valid UTF-8 sequence at the start of text (its code
// point in *point), or nothing when it does not start with one.
std::optional<size_t> sequenceAt(std::string_view text, uint32_t *point)
{
	const auto byte = [&](size_t i) {
		return static_cast<uint8_t>(text[i]);
	};
	const uint8_t lead = byte(0);
	if (lead < 0x80) {
		*point = lead;
		return 1;
	}
	size_t length = 0;
	uint32_t value = 0;
	uint32_t lowest = 0;
	if (lead >= 0xC2 && lead <= 0xDF) {
		length = 2;
		value = lead & 0x1F;
		lowest = 0x80;
	} else if (lead >= 0xE0 && lead <= 0xEF) {
		length = 3;
		value = lead & 0x0F;
		lowest = 0x800;
	} else if (lead >= 0xF0 && lead <= 0xF4) {
		length = 4;
		value = lead & 0x07;
		lowest = 0x10000;
	} else {
		return std::nullopt;
	}
	if (text.size() < length)
		return std::nullopt;
	for (size_t i = 1; i < length; i++) {
		if ((byte(i) & 0xC0) != 0x80)
			return std::nullopt;
		value = value << 6 | (byte(i) & 0x3F);
	}
	// Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
	if (value < lowest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
		return std::nullopt;
	*point = value;
	return length;
}

bool isControl(uint32_t point)
{
	return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

enum class Mark { Replacement, Escape };

void escapeBytes(std::string &out, std::string_view bytes)
{
	static constexpr char kHex[] = "0123456789abcdef";
	for (const char c : bytes) {
		const auto b = static_cast<uint8_t>(c);
		out += "\\x";
		out += kHex[b >> 4];
		out += kHex[b & 0x0F];
	}
}

std::string shown(std::string_view raw, Mark mark)
{
	// Each piece is one or more characters of the result, and its bytes.
	std::string out;
	size_t characters = 0;
	// Where the text stood when it had kShownCharacters - 1 characters: a
	// cut keeps that much and adds the ellipsis.
	size_t cutAt = std::string::npos;
	size_t i = 0;
	while (i < raw.size()) {
		uint32_t point = 0;
		const std::optional<size_t> length = sequenceAt(raw.substr(i), &point);
		const size_t before = out.size();
		size_t added = 1;
		if (length && !isControl(point) && !(mark == Mark::Escape && point == '\\')) {
			out.append(raw.substr(i, *length));
		} else if (mark == Mark::Replacement) {
			out += kReplacement;
		} else if (length && point == '\\') {
			out += "\\\\";
			added = 2;
		} else {
			const std::string_view bytes = raw.substr(i, length.value_or(1));
			escapeBytes(out, bytes);
			added = 4 * bytes.size();
		}
		i += length.value_or(1);
		if (characters + added > kShownCharacters - 1 && cutAt == std::string::npos)
			cutAt = before;
		characters += added;
		if (characters > kShownCharacters) {
			out.resize(cutAt);
			out += kEllipsis;
			return out;
		}
	}
	return out;
}

} // namespace

std::string shownName(std::string_view name)
{
	return shown(name, Mark::Replacement);
}

std::string shownUdid(std::string_view udid)
{
	return shown(udid, Mark::Escape);
}

bool isUsableName(std::string_view text)
{
	size_t i = 0;
	while (i < text.size()) {
		if (text[i] == ' ') {
			i++;
		} else if (text.substr(i, kReplacement.size()) == kReplacement) {
			i += kReplacement.size();
		} else {
			return true;
		}
	}
	return false;
}

bool isValidUtf8(std::string_view text)
{
	size_t i = 0;
	while (i < text.size()) {
		uint32_t point = 0;
		const std::optional<size_t> length = sequenceAt(text.substr(i), &point);
		if (!length)
			return false;
		i += *length;
	}
	return true;
}

} // namespace status
