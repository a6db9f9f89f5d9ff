// SPDX-License-Identifier: GPL-2.0-or-later
#include "rpc_channel.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace soak {

// Moves length-prefixed messages over a stream socket, and packs and unpacks the fields of their
// bodies. send and receive check the size limit and go through writeAll and readAll, which repeat
// partial transfers, with waitFor polling before each one against a single absolute deadline. A
// failure leaves its reason in lastError and may leave a message half transferred, so the channel
// is not usable for further messages then. RpcWriter appends fields to a body; RpcReader takes
// them out in the same order, and one short read makes it fail for good.
RpcChannel::RpcChannel(int fd) : fd(fd) {}

RpcChannel::~RpcChannel()
{
	close();
}

// The source is left at -1, so only one of the two objects closes the descriptor.
RpcChannel::RpcChannel(RpcChannel &&other) noexcept : fd(std::exchange(other.fd, -1)) {}

RpcChannel &RpcChannel::operator=(RpcChannel &&other) noexcept
{
	// Without this check a self-move would close the descriptor it is meant to keep.
	if (this != &other) {
		close();
		fd = std::exchange(other.fd, -1);
	}
	return *this;
}

void RpcChannel::close()
{
	if (fd >= 0)
		::close(std::exchange(fd, -1));
}

bool RpcChannel::waitFor(short events, std::optional<Clock::time_point> deadline)
{
	for (;;) {
		int timeout = -1;
		if (deadline) {
			// Worked out anew on every pass, so interrupted polls do not stretch the deadline.
			// Whole milliseconds only: 0.6 ms left counts as 0, which is expired.
			const auto left = std::chrono::duration_cast<Ms>(*deadline - Clock::now()).count();
			if (left <= 0) {
				lastError = "no answer in time";
				return false;
			}
			timeout = static_cast<int>(left);
		}
		pollfd p{fd, events, 0};
		const int n = poll(&p, 1, timeout);
		if (n > 0)
			return true; // ready, or an error or hang-up the next call reports
		// A timeout (0) and EINTR both go round again; the check at the top then ends the wait if
		// the time is up.
		if (n < 0 && errno != EINTR) {
			lastError = std::string("poll: ") + strerror(errno);
			return false;
		}
	}
}

bool RpcChannel::writeAll(const uint8_t *data, size_t size, std::optional<Clock::time_point> deadline)
{
	while (size > 0) {
		if (!waitFor(POLLOUT, deadline))
			return false;
		// MSG_NOSIGNAL turns a gone peer into EPIPE instead of a SIGPIPE that would end the
		// process. MSG_DONTWAIT sends what fits and returns, where a blocking send could outlast
		// the deadline.
		const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
				continue;
			lastError = errno == EPIPE || errno == ECONNRESET ? "the other end is gone"
									  : std::string("send: ") + strerror(errno);
			return false;
		}
		data += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

bool RpcChannel::readAll(uint8_t *data, size_t size, std::optional<Clock::time_point> deadline)
{
	while (size > 0) {
		if (!waitFor(POLLIN, deadline))
			return false;
		const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
		// size is above 0 here, so 0 can only mean that the peer closed its end.
		if (n == 0) {
			lastError = "the other end is gone";
			return false;
		}
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
				continue;
			lastError =
				errno == ECONNRESET ? "the other end is gone" : std::string("recv: ") + strerror(errno);
			return false;
		}
		data += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

bool RpcChannel::send(const std::vector<uint8_t> &body, std::optional<Clock::time_point> deadline,
		      const std::vector<uint8_t> *tail)
{
	if (fd < 0) {
		lastError = "closed";
		return false;
	}
	const size_t total = body.size() + (tail ? tail->size() : 0);
	// Refused before a byte is written, so the stream stays in step. Exactly kMaxMessage still
	// passes.
	if (total > kMaxMessage) {
		lastError = "a message of " + std::to_string(total) + " bytes";
		return false;
	}
	// One length covers both parts: a 20-byte body with a 1000-byte tail goes out as 1020, and the
	// receiver sees a single message.
	const uint32_t length = static_cast<uint32_t>(total);
	return writeAll(reinterpret_cast<const uint8_t *>(&length), sizeof(length), deadline) &&
	       writeAll(body.data(), body.size(), deadline) &&
	       (!tail || writeAll(tail->data(), tail->size(), deadline));
}

std::optional<std::vector<uint8_t>> RpcChannel::receive(std::optional<Clock::time_point> deadline)
{
	if (fd < 0) {
		lastError = "closed";
		return std::nullopt;
	}
	uint32_t length = 0;
	if (!readAll(reinterpret_cast<uint8_t *>(&length), sizeof(length), deadline))
		return std::nullopt;
	// Checked before the allocation below, which takes its size from the wire. A length of 0 is
	// valid and gives an empty body, not nullopt.
	if (length > kMaxMessage) {
		lastError = "a message of " + std::to_string(length) + " bytes";
		return std::nullopt;
	}
	std::vector<uint8_t> body(length);
	if (!readAll(body.data(), body.size(), deadline))
		return std::nullopt;
	return body;
}

RpcWriter &RpcWriter::u8(uint8_t v)
{
	body.push_back(v);
	return *this;
}

RpcWriter &RpcWriter::u32(uint32_t v)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&v);
	body.insert(body.end(), p, p + sizeof(v));
	return *this;
}

RpcWriter &RpcWriter::u64(uint64_t v)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&v);
	body.insert(body.end(), p, p + sizeof(v));
	return *this;
}

RpcWriter &RpcWriter::str(const std::string &s)
{
	u32(static_cast<uint32_t>(s.size()));
	body.insert(body.end(), s.begin(), s.end());
	return *this;
}

RpcWriter &RpcWriter::bytes(const std::vector<uint8_t> &b)
{
	u32(static_cast<uint32_t>(b.size()));
	body.insert(body.end(), b.begin(), b.end());
	return *this;
}

bool RpcReader::take(void *out, size_t size)
{
	// Compared by subtraction because at never passes body.size(), while at + size could overflow.
	if (!ok || body.size() - at < size)
		return ok = false;
	if (size > 0)
		memcpy(out, body.data() + at, size);
	at += size;
	return true;
}

bool RpcReader::u8(uint8_t &v)
{
	return take(&v, sizeof(v));
}

bool RpcReader::u32(uint32_t &v)
{
	return take(&v, sizeof(v));
}

bool RpcReader::u64(uint64_t &v)
{
	return take(&v, sizeof(v));
}

bool RpcReader::str(std::string &s)
{
	uint32_t size = 0;
	if (!u32(size) || body.size() - at < size)
		return ok = false;
	s.assign(reinterpret_cast<const char *>(body.data() + at), size);
	at += size;
	return true;
}

bool RpcReader::bytes(std::vector<uint8_t> &b)
{
	uint32_t size = 0;
	if (!u32(size) || body.size() - at < size)
		return ok = false;
	b.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + size));
	at += size;
	return true;
}

} // namespace soak
