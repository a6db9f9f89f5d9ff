// SPDX-License-Identifier: GPL-2.0-or-later
#include "udid_setting.hpp"

#include <optional>

#include "status/shown_text.hpp"

namespace udid_setting {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::optional<int> hexDigit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return std::nullopt;
}

} // namespace

std::string fromUdid(const std::string &udid)
{
	if (status::isValidUtf8(udid) && udid.compare(0, kUdidBytesPrefix.size(), kUdidBytesPrefix) != 0)
		return udid;
	std::string value(kUdidBytesPrefix);
	for (const char c : udid) {
		const auto b = static_cast<unsigned char>(c);
		value += kHex[b >> 4];
		value += kHex[b & 0x0F];
	}
	return value;
}

std::string toUdid(const std::string &value)
{
	if (value.compare(0, kUdidBytesPrefix.size(), kUdidBytesPrefix) != 0)
		return value;
	const std::string_view digits = std::string_view(value).substr(kUdidBytesPrefix.size());
	if (digits.size() % 2 != 0)
		return value;
	std::string bytes;
	bytes.reserve(digits.size() / 2);
	for (size_t i = 0; i < digits.size(); i += 2) {
		const std::optional<int> high = hexDigit(digits[i]);
		const std::optional<int> low = hexDigit(digits[i + 1]);
		if (!high || !low)
			return value;
		bytes += static_cast<char>(*high << 4 | *low);
	}
	return bytes;
}

} // namespace udid_setting
