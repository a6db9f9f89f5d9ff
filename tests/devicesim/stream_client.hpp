// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace devicesimtest {

// One packet of the app stream as a receiver frames it.
struct Packet {
	uint32_t version = 0;
	uint32_t type = 0;
	uint32_t tag = 0;
	std::vector<uint8_t> payload;
};

// A receiver of a simulated device's app stream, through the real
// libusbmuxd (usbmuxd_get_device_list, usbmuxd_connect,
// usbmuxd_recv_timeout). USBMUXD_SOCKET_ADDRESS must point at the simulator.
// Owns its socket; one thread at a time.
class StreamClient {
public:
	StreamClient(const std::string &udid, uint16_t port = 2345);
	~StreamClient();
	StreamClient(const StreamClient &) = delete;
	StreamClient &operator=(const StreamClient &) = delete;

	// The value usbmuxd_connect returned (a socket, or a negative error).
	int connectResult() const { return fd; }
	bool connected() const { return fd >= 0; }

	// One usbmuxd_recv_timeout call; what arrives is appended to buffer().
	// Returns the call's result; got receives the byte count.
	int receive(uint32_t timeoutMs, uint32_t *got = nullptr, size_t maxBytes = 262144);

	// Receives until n whole packets can be framed or the time-out passes;
	// returns the packets framed (fewer on a time-out or an error).
	std::vector<Packet> readPackets(size_t n, std::chrono::milliseconds timeout);

	// Frames the whole packets at the front of buffer() and removes them.
	std::vector<Packet> takePackets();

	std::vector<uint8_t> &buffer() { return received; }
	uint64_t totalReceived() const { return total; }
	int lastResult() const { return last; }

private:
	int fd = -1;
	int last = 0;
	uint64_t total = 0;
	std::vector<uint8_t> received;
	std::vector<uint8_t> chunk; // receive buffer, reused
};

// The handle under which libusbmuxd lists udid, or 0.
uint32_t handleOf(const std::string &udid);

} // namespace devicesimtest
