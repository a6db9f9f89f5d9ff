// SPDX-License-Identifier: GPL-2.0-or-later
#include "stream_client.hpp"

#include <usbmuxd.h>

namespace devicesimtest {

// Finds a device by its UDID through libusbmuxd, connects to a port on it and cuts the received
// bytes into packets. receive() appends to one buffer, takePackets() removes whole packets from
// its front, and a partial packet stays there until later bytes complete it. readPackets()
// alternates the two. A failed list call or an unlisted device gives handle 0.
uint32_t handleOf(const std::string &udid)
{
	usbmuxd_device_info_t *list = nullptr;
	int n = usbmuxd_get_device_list(&list);
	uint32_t handle = 0;
	for (int i = 0; i < n; i++) {
		if (udid == list[i].udid)
			handle = list[i].handle;
	}
	if (n >= 0)
		usbmuxd_device_list_free(&list);
	return handle;
}

StreamClient::StreamClient(const std::string &udid, uint16_t port)
{
	uint32_t handle = handleOf(udid);
	// -19 is -ENODEV on Linux, so an unlisted device reads as a negative error, like a failed
	// connect.
	fd = handle ? usbmuxd_connect(handle, port) : -19;
}

StreamClient::~StreamClient()
{
	if (fd >= 0)
		usbmuxd_disconnect(fd);
}

int StreamClient::receive(uint32_t timeoutMs, uint32_t *got, size_t maxBytes)
{
	if (chunk.size() < maxBytes)
		chunk.resize(maxBytes);
	uint32_t n = 0;
	last = usbmuxd_recv_timeout(fd, reinterpret_cast<char *>(chunk.data()), static_cast<uint32_t>(maxBytes), &n,
				    timeoutMs);
	if (last >= 0) {
		received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
		total += n;
	}
	if (got)
		*got = last >= 0 ? n : 0;
	return last;
}

std::vector<Packet> StreamClient::takePackets()
{
	std::vector<Packet> out;
	size_t pos = 0;
	auto word = [&](size_t at) {
		return static_cast<uint32_t>(received[at]) << 24 | static_cast<uint32_t>(received[at + 1]) << 16 |
		       static_cast<uint32_t>(received[at + 2]) << 8 | received[at + 3];
	};
	while (received.size() - pos >= 16) {
		// 64 bits keep 16 + size from wrapping: a length of 0xffffffff would become 15 in 32 bits
		// and pass the check below.
		uint64_t size = word(pos + 12);
		if (received.size() - pos < 16 + size)
			break;
		Packet p{word(pos), word(pos + 4), word(pos + 8), {}};
		p.payload.assign(received.begin() + static_cast<std::ptrdiff_t>(pos + 16),
				 received.begin() + static_cast<std::ptrdiff_t>(pos + 16 + size));
		out.push_back(std::move(p));
		pos += 16 + size;
	}
	received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(pos));
	return out;
}

std::vector<Packet> StreamClient::readPackets(size_t n, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	std::vector<Packet> out = takePackets();
	while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
		// -110 is -ETIMEDOUT on Linux: a quiet 200 ms slice only means trying again until the
		// deadline, while other errors end the read.
		if (receive(200) < 0 && last != -110)
			break;
		for (Packet &p : takePackets())
			out.push_back(std::move(p));
	}
	return out;
}

} // namespace devicesimtest
