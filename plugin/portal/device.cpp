// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <libimobiledevice/libimobiledevice.h>
#include <plist/plist.h>

#include "portal/plist_calls.hpp"

namespace portal {

namespace {

using Clock = std::chrono::steady_clock;

// The port is on the device, not on this computer: idevice_connect reaches it through usbmuxd.
constexpr uint16_t kLockdownPort = 62078;
// Larger answers cannot come from a name request.
constexpr uint32_t kMaxAnswer = 1 << 20;

std::string udidText(const usbmuxd_device_info_t &info)
{
	// The array may be filled to its last byte with no terminator, so the search for the end stops
	// at the array's size.
	return std::string(info.udid, strnlen(info.udid, sizeof(info.udid)));
}

struct DeviceDeleter {
	void operator()(idevice_t device) const { idevice_free(device); }
};
using DeviceHandle = std::unique_ptr<std::remove_pointer_t<idevice_t>, DeviceDeleter>;

struct ConnectionDeleter {
	void operator()(idevice_connection_t connection) const { idevice_disconnect(connection); }
};
using ConnectionHandle = std::unique_ptr<std::remove_pointer_t<idevice_connection_t>, ConnectionDeleter>;

// Like the two handles above, this runs only for a non-null pointer, so a handle around a failed
// parse releases nothing.
struct PlistDeleter {
	void operator()(plist_t plist) const { plist_free(plist); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

// U+FFFD, which a NUL of a device's text becomes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The string under key in a dictionary, or nothing. Read with its length: a
// device may put a NUL into a string (libplist's plist_get_string_val asserts
// on one), and the name goes on as a C string. A NUL is an invalid character
// of the text, replaced as the others are where it is shown.
std::optional<std::string> stringItem(plist_t dict, const char *key)
{
	plist_t node = plist_dict_get_item(dict, key);
	if (!node || plist_get_node_type(node) != PLIST_STRING)
		return std::nullopt;
	uint64_t length = 0;
	const char *value = plist_get_string_ptr(node, &length);
	if (!value)
		return std::nullopt;
	std::string text;
	for (const char c : std::string_view(value, length)) {
		if (c == '\0')
			text += kReplacement;
		else
			text += c;
	}
	return text;
}

bool sendAll(idevice_connection_t connection, const std::vector<char> &bytes)
{
	uint32_t done = 0;
	while (done < bytes.size()) {
		uint32_t sent = 0;
		// One call may take only part of the bytes, so the loop goes on from done. A successful
		// call that sent nothing counts as a failure, or the loop could spin without progress.
		if (idevice_connection_send(connection, bytes.data() + done, uint32_t(bytes.size() - done), &sent) !=
			    IDEVICE_E_SUCCESS ||
		    sent == 0)
			return false;
		done += sent;
	}
	return true;
}

bool receiveAll(idevice_connection_t connection, char *buffer, uint32_t size, Clock::time_point deadline)
{
	uint32_t done = 0;
	while (done < size) {
		// Recomputed for each chunk against one fixed deadline, so a device that trickles bytes
		// cannot extend the wait. The cast truncates: with 0.6 ms left the count is 0 and the read
		// gives up.
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
		if (left.count() <= 0)
			return false;
		uint32_t received = 0;
		// A time-out of 0 would wait for ever.
		const auto waitMs = static_cast<unsigned>(std::max<long long>(left.count(), 1));
		if (idevice_connection_receive_timeout(connection, buffer + done, size - done, &received, waitMs) !=
			    IDEVICE_E_SUCCESS ||
		    received == 0)
			return false;
		done += received;
	}
	return true;
}

//   lockdown message: 4-byte big-endian length, then a plist (XML from us;
//   XML or binary from the device).
//   0               4
//   +---------------+------------...
//   |    length     | plist
//   +---------------+------------...
std::optional<std::string> requestName(idevice_connection_t connection, Clock::time_point deadline)
{
	Plist request(plist_new_dict());
	plist_dict_set_item(request.get(), "Label", plist_new_string("obs-lumavey-plugin"));
	plist_dict_set_item(request.get(), "Key", plist_new_string("DeviceName"));
	plist_dict_set_item(request.get(), "Request", plist_new_string("GetValue"));
	char *xml = nullptr;
	uint32_t xmlLength = 0;
	plist_to_xml(request.get(), &xml, &xmlLength);
	if (!xml)
		return std::nullopt;
	std::vector<char> message = {char(xmlLength >> 24), char(xmlLength >> 16), char(xmlLength >> 8),
				     char(xmlLength)};
	message.insert(message.end(), xml, xml + xmlLength);
	freePlistText(xml);
	if (!sendAll(connection, message))
		return std::nullopt;

	unsigned char header[4];
	if (!receiveAll(connection, reinterpret_cast<char *>(header), sizeof(header), deadline))
		return std::nullopt;
	const uint32_t length =
		uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | uint32_t(header[3]);
	if (length == 0 || length > kMaxAnswer)
		return std::nullopt;
	std::vector<char> body(length);
	if (!receiveAll(connection, body.data(), length, deadline))
		return std::nullopt;

	plist_t parsed = nullptr;
	plistFromMemory(body.data(), length, &parsed);
	Plist answer(parsed);
	if (!answer || plist_get_node_type(answer.get()) != PLIST_DICT)
		return std::nullopt;
	// As lockdownd_get_value reads it: the answer names its request, and
	// carries either an error or the value.
	if (stringItem(answer.get(), "Request") != "GetValue" || plist_dict_get_item(answer.get(), "Error"))
		return std::nullopt;
	return stringItem(answer.get(), "Value");
}

} // namespace

// The UDID text is copied once and is const, so udid() can return a reference without taking the
// lock.
Device::Device(const usbmuxd_device_info_t &info_) : info(info_), udidString(udidText(info_)) {}

uint32_t Device::handle() const
{
	std::lock_guard<std::mutex> lock(infoMutex);
	return info.handle;
}

usbmuxd_device_info_t Device::getInfo() const
{
	std::lock_guard<std::mutex> lock(infoMutex);
	return info;
}

void Device::updateInfo(usbmuxd_device_info_t newInfo)
{
	// The whole record is overwritten, so a reader without the lock could see half of the old one
	// and half of the new.
	std::lock_guard<std::mutex> lock(infoMutex);
	info = newInfo;
}

std::optional<std::string> Device::name() const
{
	std::lock_guard<std::mutex> lock(infoMutex);
	return deviceName;
}

void Device::setName(std::string newName)
{
	std::lock_guard<std::mutex> lock(infoMutex);
	deviceName = std::move(newName);
}

int getDeviceName(const char *udid, char **name, std::chrono::milliseconds timeout, Interrupt *abort)
{
	idevice_t rawDevice = nullptr;
	if (idevice_new_with_options(&rawDevice, udid, IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS || !rawDevice)
		return -1;
	DeviceHandle device(rawDevice);

	idevice_connection_t rawConnection = nullptr;
	if (idevice_connect(device.get(), kLockdownPort, &rawConnection) != IDEVICE_E_SUCCESS || !rawConnection)
		return -2;
	// Declared after device, so it is destroyed first: the connection is closed before the device
	// it belongs to is freed.
	ConnectionHandle connection(rawConnection);

	// The answer is waited for with the socket armed on abort; it is
	// disarmed before the connection (and the descriptor) goes.
	int fd = -1;
	// The callback holds only the descriptor's number, which may belong to another file once the
	// connection is closed; hence the disarm below on both outcomes.
	if (abort && idevice_connection_get_fd(connection.get(), &fd) == IDEVICE_E_SUCCESS && fd >= 0) {
		if (!abort->arm([fd] { shutdown(fd, SHUT_RDWR); }))
			return -4;
	}
	// The time-out starts only now, after connecting, and covers the answer's header and body
	// together.
	const std::optional<std::string> read = requestName(connection.get(), Clock::now() + timeout);
	const bool aborted = abort && abort->isInterrupted();
	if (abort)
		abort->disarm();
	// A name that was read in full is returned even if an interrupt came in meanwhile; aborted
	// only decides which error a failed read becomes.
	if (!read) {
		if (aborted)
			return -4;
		fputs("ERROR: Could not get device name!\n", stderr);
		return -3;
	}
	*name = strdup(read->c_str());
	return *name ? 0 : -3;
}

} // namespace portal
