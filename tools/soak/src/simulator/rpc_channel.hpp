// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// One end of the socket pair between the soak and its simulator process,
// carrying whole messages:
//
//    0               4                       4 + length
//   +---------------+-----------------------+
//   | length (u32)  | body (length bytes)   |
//   +---------------+-----------------------+
//
// in host byte order (both ends are the same program). Every send and receive
// has a deadline (none: wait as long as it takes, for the simulator's side,
// which waits for requests). Owns the descriptor.

#include "options.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

class RpcChannel {
public:
	static constexpr uint32_t kMaxMessage = 64u << 20;

	explicit RpcChannel(int fd = -1);
	~RpcChannel();
	RpcChannel(RpcChannel &&other) noexcept;
	RpcChannel &operator=(RpcChannel &&other) noexcept;
	RpcChannel(const RpcChannel &) = delete;
	RpcChannel &operator=(const RpcChannel &) = delete;

	bool open() const { return fd >= 0; }
	void close();

	// False on a closed peer, an error or the deadline; error() says which.
	// tail: bytes sent after the body as part of the same message, so a large
	// payload goes out without being copied into the body first.
	bool send(const std::vector<uint8_t> &body, std::optional<Clock::time_point> deadline,
		  const std::vector<uint8_t> *tail = nullptr);
	std::optional<std::vector<uint8_t>> receive(std::optional<Clock::time_point> deadline);
	const std::string &error() const { return lastError; }

private:
	bool waitFor(short events, std::optional<Clock::time_point> deadline);
	bool writeAll(const uint8_t *data, size_t size, std::optional<Clock::time_point> deadline);
	bool readAll(uint8_t *data, size_t size, std::optional<Clock::time_point> deadline);

	int fd;
	std::string lastError;
};

// A message body: written field by field, read back in the same order.
class RpcWriter {
public:
	RpcWriter &u8(uint8_t v);
	RpcWriter &u32(uint32_t v);
	RpcWriter &u64(uint64_t v);
	RpcWriter &str(const std::string &s);
	RpcWriter &bytes(const std::vector<uint8_t> &b);
	std::vector<uint8_t> take() { return std::move(body); }

private:
	std::vector<uint8_t> body;
};

class RpcReader {
public:
	explicit RpcReader(const std::vector<uint8_t> &body) : body(body) {}

	// Each false (and the reader failed) when the body is too short.
	bool u8(uint8_t &v);
	bool u32(uint32_t &v);
	bool u64(uint64_t &v);
	bool str(std::string &s);
	bool bytes(std::vector<uint8_t> &b);
	bool done() const { return ok && at == body.size(); }

private:
	bool take(void *out, size_t size);

	const std::vector<uint8_t> &body;
	size_t at = 0;
	bool ok = true;
};

} // namespace soak
