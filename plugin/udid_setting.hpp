// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <string_view>

// The UDID as "setting_device_uuid" holds it. OBS keeps settings as JSON,
// whose strings are UTF-8: a UDID that is not would be dropped when the scene
// is saved, and the source would come back without its device. Such a UDID
// is stored as kUdidBytesPrefix followed by its bytes in hexadecimal, and so
// is one that begins with that prefix itself (no real device's does); every
// other value (a UDID of a device, "null", the empty default) is stored as it
// is.
namespace udid_setting {

constexpr std::string_view kUdidBytesPrefix = "udid-bytes:";

// The value stored for a UDID.
std::string fromUdid(const std::string &udid);

// The UDID a stored value stands for: the bytes of a value that fromUdid
// encoded, else the value as it is.
std::string toUdid(const std::string &value);

} // namespace udid_setting
