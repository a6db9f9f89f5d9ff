// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_event_subscription.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <plist/plist.h>

#include "portal/plist_calls.hpp"
#include "portal/usbmuxd_address.hpp"

namespace portal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kPlistMessage = 8;
constexpr uint32_t kListenTag = 1;
// Device records are small; anything larger is not a daemon talking.
constexpr uint32_t kMaxMessage = 1 << 20;
constexpr const char *kClientName = "obs-lumavey-source";

struct PlistDeleter {
	void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

struct XmlDeleter {
	void operator()(char *xml) const { freePlistText(xml); }
};

// Read with its length: plist_get_string_val asserts on a string with a NUL
// in it, which would take the host down.
std::string stringItem(plist_t dict, const char *key)
{
	plist_t node = plist_dict_get_item(dict, key);
	if (!node || plist_get_node_type(node) != PLIST_STRING)
		return {};
	uint64_t length = 0;
	const char *value = plist_get_string_ptr(node, &length);
	return value ? std::string(value, length) : std::string();
}

//   usbmuxd message header, 16 bytes, little-endian:
//   0          4          8          12         16
//   +----------+----------+----------+----------+----------
//   |  length  | version  | message  |   tag    | XML plist...
//   +----------+----------+----------+----------+----------
//   length counts the header; version 1; message 8 (plist).
std::vector<uint8_t> listenRequest()
{
	Plist dict(plist_new_dict());
	plist_dict_set_item(dict.get(), "MessageType", plist_new_string("Listen"));
	plist_dict_set_item(dict.get(), "ClientVersionString", plist_new_string(kClientName));
	plist_dict_set_item(dict.get(), "ProgName", plist_new_string(kClientName));
	plist_dict_set_item(dict.get(), "kLibUSBMuxVersion", plist_new_uint(3));
	char *xml = nullptr;
	uint32_t length = 0;
	plist_to_xml(dict.get(), &xml, &length);
	const std::unique_ptr<char, XmlDeleter> owned(xml);

	// The length field includes the header itself: 400 bytes of XML give 416.
	const uint32_t words[4] = {kHeaderSize + length, kProtocolVersion, kPlistMessage, kListenTag};
	std::vector<uint8_t> out(kHeaderSize);
	// Written byte by byte, lowest first, so the result does not depend on the host's byte order:
	// 416 (0x01A0) becomes A0 01 00 00.
	for (size_t i = 0; i < 4; i++) {
		for (size_t b = 0; b < 4; b++)
			out[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
	}
	out.insert(out.end(), xml, xml + length);
	return out;
}

uint32_t littleEndianWord(const uint8_t *bytes)
{
	return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

Plist parse(const std::vector<uint8_t> &body)
{
	plist_t node = nullptr;
	plistFromMemory(reinterpret_cast<const char *>(body.data()), static_cast<uint32_t>(body.size()), &node);
	Plist owned(node);
	if (!node || plist_get_node_type(node) != PLIST_DICT)
		return nullptr;
	return owned;
}

} // namespace

DeviceEventSubscription::DeviceEventSubscription(std::function<void(Event)> onEvent_)
	: onEvent(std::move(onEvent_)), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

DeviceEventSubscription::~DeviceEventSubscription() = default;

void DeviceEventSubscription::wake()
{
	const uint64_t one = 1;
	(void)!write(wakeFd.get(), &one, sizeof(one));
}

void DeviceEventSubscription::serveUntil(Clock::time_point until)
{
	for (;;) {
		if (!connection.valid()) {
			if (Clock::now() >= retryAt) {
				if (listenOnce() == Wait::Woken || connection.valid())
					return; // woken, or Listening reported
				continue;       // retryAt has moved on
			}
			if (waitFor(-1, 0, std::min(retryAt, until)) == Wait::Woken || Clock::now() >= until)
				return;
			continue;
		}
		// From here on the daemon speaks when it has something to say.
		const Wait waited = waitFor(connection.get(), POLLIN, until);
		if (waited != Wait::Ready)
			return;
		bool reported = false;
		if (!readEvents(reported)) {
			connection.reset();
			listening = false;
			onEvent(Lost);
			// A daemon that went away is normally absent now; one that
			// dropped the connection at once is asked again only a
			// second later.
			const auto now = Clock::now();
			retryAt = now - since < kRefusedRetry ? now + kRefusedRetry : now;
			return;
		}
		if (reported)
			return;
	}
}

DeviceEventSubscription::Wait DeviceEventSubscription::listenOnce()
{
	const auto now = Clock::now();
	retryAt = now + kRefusedRetry; // unless found absent
	UniqueFd fd(UsbmuxdAddress::current().connectNonBlocking());
	if (!fd.valid()) {
		retryAt = now + kAbsentRetry; // no daemon there to ask
		return Wait::TimedOut;
	}

	const auto replyDeadline = now + kReplyTimeout;
	// A TCP connection may still be in progress.
	const Wait connected = waitFor(fd.get(), POLLOUT, replyDeadline);
	if (connected != Wait::Ready)
		return connected;
	int error = 0;
	socklen_t size = sizeof(error);
	if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
		retryAt = now + kAbsentRetry;
		return Wait::TimedOut;
	}

	woken = false;
	if (!sendAll(fd.get(), listenRequest(), replyDeadline))
		return woken ? Wait::Woken : Wait::TimedOut;
	// The first message answers Listen: a Result, 0 when accepted.
	const auto reply = readMessage(fd.get(), replyDeadline);
	if (!reply)
		return woken ? Wait::Woken : Wait::TimedOut;
	const Plist result = parse(*reply);
	if (!result || stringItem(result.get(), "MessageType") != "Result")
		return Wait::TimedOut;
	plist_t number = plist_dict_get_item(result.get(), "Number");
	uint64_t value = 1;
	if (number && plist_get_node_type(number) == PLIST_UINT)
		plist_get_uint_val(number, &value);
	if (value != 0)
		return Wait::TimedOut;

	connection = std::move(fd);
	since = Clock::now();
	received.clear();
	listening = true;
	onEvent(Listening);
	return Wait::Ready;
}

bool DeviceEventSubscription::readEvents(bool &reported)
{
	// What one wake-up reads at most: a daemon that never stops sending
	// does not keep the owner's thread here.
	constexpr size_t kChunk = 16 * 1024;
	constexpr size_t kMaxPerWake = 16 * kChunk;
	for (size_t taken = 0; taken < kMaxPerWake;) {
		const size_t at = received.size();
		received.resize(at + kChunk);
		const ssize_t n = recv(connection.get(), received.data() + at, kChunk, MSG_DONTWAIT);
		received.resize(at + (n > 0 ? size_t(n) : 0));
		if (n == 0)
			return false; // the daemon closed the connection
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				break;
			if (errno == EINTR)
				continue;
			return false;
		}
		taken += size_t(n);
	}

	size_t used = 0;
	while (received.size() - used >= kHeaderSize) {
		const uint8_t *header = received.data() + used;
		const uint32_t length = littleEndianWord(header);
		if (length < kHeaderSize || length > kMaxMessage || littleEndianWord(header + 8) != kPlistMessage)
			return false; // not a daemon talking
		if (received.size() - used < length)
			break; // the rest comes later
		const std::vector<uint8_t> body(header + kHeaderSize, header + length);
		used += length;
		const Plist event = parse(body);
		if (!event)
			return false;
		const std::string type = stringItem(event.get(), "MessageType");
		if (type == "Attached") {
			onEvent(Attached);
			reported = true;
		} else if (type == "Detached") {
			onEvent(Detached);
			reported = true;
		}
		// "Paired" and anything newer change nothing we list.
	}
	received.erase(received.begin(), received.begin() + std::ptrdiff_t(used));
	return true;
}

DeviceEventSubscription::Wait DeviceEventSubscription::waitFor(int fd, short events,
							       std::optional<Clock::time_point> deadline)
{
	for (;;) {
		int timeoutMs = -1;
		if (deadline) {
			const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
			if (left.count() <= 0)
				return Wait::TimedOut;
			timeoutMs = static_cast<int>(left.count());
		}
		pollfd fds[2] = {{wakeFd.get(), POLLIN, 0}, {fd, events, 0}};
		const int ready = poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
		if (ready < 0 && errno != EINTR) {
			woken = true;
			return Wait::Woken; // cannot wait at all: give up rather than spin
		}
		if (fds[0].revents != 0) {
			uint64_t count = 0;
			(void)!read(wakeFd.get(), &count, sizeof(count));
			woken = true;
			return Wait::Woken;
		}
		if (fd >= 0 && fds[1].revents != 0)
			return Wait::Ready;
	}
}

bool DeviceEventSubscription::sendAll(int fd, const std::vector<uint8_t> &bytes, Clock::time_point deadline)
{
	size_t sent = 0;
	while (sent < bytes.size()) {
		// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which by default
		// ends the process. MSG_DONTWAIT leaves the waiting to waitFor, which also notices a stop.
		const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n > 0) {
			sent += static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
			if (waitFor(fd, POLLOUT, deadline) != Wait::Ready)
				return false;
			continue;
		}
		return false;
	}
	return true;
}

std::optional<std::vector<uint8_t>> DeviceEventSubscription::readMessage(int fd, Clock::time_point deadline)
{
	auto readExact = [&](uint8_t *into, size_t count) {
		size_t got = 0;
		while (got < count) {
			const ssize_t n = recv(fd, into + got, count - got, MSG_DONTWAIT);
			if (n > 0) {
				got += static_cast<size_t>(n);
				continue;
			}
			if (n == 0)
				return false; // the daemon closed the connection
			if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
				return false;
			if (waitFor(fd, POLLIN, deadline) != Wait::Ready)
				return false;
		}
		return true;
	};

	uint8_t header[kHeaderSize];
	if (!readExact(header, sizeof(header)))
		return std::nullopt;
	const uint32_t length = littleEndianWord(header);
	if (length < kHeaderSize || length > kMaxMessage || littleEndianWord(header + 8) != kPlistMessage)
		return std::nullopt;
	std::vector<uint8_t> body(length - kHeaderSize);
	if (!readExact(body.data(), body.size()))
		return std::nullopt;
	return body;
}

} // namespace portal
