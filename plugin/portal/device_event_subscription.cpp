// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_event_subscription.hpp"
#include "threads/thread_name.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <plist/plist.h>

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
	void operator()(char *xml) const { plist_to_xml_free(xml); }
};

std::string stringItem(plist_t dict, const char *key)
{
	plist_t node = plist_dict_get_item(dict, key);
	if (!node || plist_get_node_type(node) != PLIST_STRING)
		return {};
	char *value = nullptr;
	plist_get_string_val(node, &value);
	const std::string out = value ? value : "";
	free(value);
	return out;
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

	const uint32_t words[4] = {kHeaderSize + length, kProtocolVersion, kPlistMessage, kListenTag};
	std::vector<uint8_t> out(kHeaderSize);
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
	plist_from_memory(reinterpret_cast<const char *>(body.data()), static_cast<uint32_t>(body.size()), &node);
	Plist owned(node);
	if (!node || plist_get_node_type(node) != PLIST_DICT)
		return nullptr;
	return owned;
}

} // namespace

DeviceEventSubscription::DeviceEventSubscription(std::function<void(Event)> onEvent_)
	: onEvent(std::move(onEvent_)), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
	thread = std::thread([this] {
		threads::nameCurrentThread("lumavey-events");
		run();
	});
}

DeviceEventSubscription::~DeviceEventSubscription()
{
	stopping = true;
	const uint64_t one = 1;
	(void)!write(wake.get(), &one, sizeof(one));
	if (thread.joinable())
		thread.join();
}

void DeviceEventSubscription::run()
{
	while (!stopping) {
		const std::chrono::milliseconds pause = listenOnce();
		if (sleepFor(pause) == Wait::Stopped)
			return;
	}
}

std::chrono::milliseconds DeviceEventSubscription::listenOnce()
{
	const UniqueFd fd(UsbmuxdAddress::current().connectNonBlocking());
	if (!fd.valid())
		return kAbsentRetry; // no daemon there to ask

	const auto replyDeadline = Clock::now() + kReplyTimeout;
	// A TCP connection may still be in progress.
	if (waitFor(fd.get(), POLLOUT, replyDeadline) != Wait::Ready)
		return kRefusedRetry;
	int error = 0;
	socklen_t size = sizeof(error);
	if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
		return kAbsentRetry;

	if (!sendAll(fd.get(), listenRequest(), replyDeadline))
		return kRefusedRetry;
	// The first message answers Listen: a Result, 0 when accepted.
	const auto reply = readMessage(fd.get(), replyDeadline);
	if (!reply)
		return kRefusedRetry;
	const Plist result = parse(*reply);
	if (!result || stringItem(result.get(), "MessageType") != "Result")
		return kRefusedRetry;
	plist_t number = plist_dict_get_item(result.get(), "Number");
	uint64_t value = 1;
	if (number && plist_get_node_type(number) == PLIST_UINT)
		plist_get_uint_val(number, &value);
	if (value != 0)
		return kRefusedRetry;

	const auto since = Clock::now();
	listening = true;
	onEvent(Listening);
	// From here on the daemon speaks when it has something to say.
	while (!stopping) {
		const auto message = readMessage(fd.get(), std::nullopt);
		if (!message)
			break;
		const Plist event = parse(*message);
		if (!event)
			break;
		const std::string type = stringItem(event.get(), "MessageType");
		if (type == "Attached")
			onEvent(Attached);
		else if (type == "Detached")
			onEvent(Detached);
		// "Paired" and anything newer change nothing we list.
	}
	listening = false;
	if (stopping)
		return std::chrono::milliseconds(0);
	onEvent(Lost);
	// A daemon that went away is normally absent now; one that dropped the
	// connection at once is asked again only a second later.
	return Clock::now() - since < kRefusedRetry ? std::chrono::milliseconds(kRefusedRetry)
						    : std::chrono::milliseconds(0);
}

DeviceEventSubscription::Wait DeviceEventSubscription::waitFor(int fd, short events,
							       std::optional<Clock::time_point> deadline)
{
	for (;;) {
		if (stopping)
			return Wait::Stopped;
		int timeoutMs = -1;
		if (deadline) {
			const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
			if (left.count() <= 0)
				return Wait::TimedOut;
			timeoutMs = static_cast<int>(left.count());
		}
		pollfd fds[2] = {{wake.get(), POLLIN, 0}, {fd, events, 0}};
		const int ready = poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
		if (ready < 0 && errno != EINTR)
			return Wait::Stopped; // cannot wait at all: give up rather than spin
		if (fds[0].revents != 0 || stopping)
			return Wait::Stopped;
		if (fd >= 0 && fds[1].revents != 0)
			return Wait::Ready;
	}
}

DeviceEventSubscription::Wait DeviceEventSubscription::sleepFor(std::chrono::milliseconds pause)
{
	if (stopping)
		return Wait::Stopped;
	if (pause.count() <= 0)
		return Wait::TimedOut;
	return waitFor(-1, 0, Clock::now() + pause);
}

bool DeviceEventSubscription::sendAll(int fd, const std::vector<uint8_t> &bytes, Clock::time_point deadline)
{
	size_t sent = 0;
	while (sent < bytes.size()) {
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

std::optional<std::vector<uint8_t>> DeviceEventSubscription::readMessage(int fd,
									 std::optional<Clock::time_point> deadline)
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
