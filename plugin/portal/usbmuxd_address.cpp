// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/usbmuxd_address.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace portal {

namespace {

// Turns a setting text into a unix or TCP address and opens a non-blocking stream socket to it.
// The kind is decided once, when the text is parsed, and the connect step picks the unix or TCP
// way by it. Both ways return a descriptor the caller owns or a negated errno value, and close the
// sockets they give up on.
struct AddrInfoDeleter {
	void operator()(addrinfo *info) const { freeaddrinfo(info); }
};

bool allDigits(const std::string &text)
{
	return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

int connectUnix(const std::string &path)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	// The path and its closing zero must both fit, so a path exactly as long as sun_path is
	// refused too.
	if (path.size() >= sizeof(addr.sun_path))
		return -ENAMETOOLONG;
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -errno;
	// A unix socket connects at once or fails (no daemon, or its backlog full).
	if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) < 0) {
		// close() may overwrite errno, so the connect error is kept first.
		const int error = errno;
		close(fd);
		return -error;
	}
	return fd;
}

int connectTcp(const std::string &host, const std::string &port)
{
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICSERV;
	addrinfo *found = nullptr;
	if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
		return -EHOSTUNREACH;
	const std::unique_ptr<addrinfo, AddrInfoDeleter> owned(found);
	// Each address that fails overwrites this, so the caller gets the error of the last one tried.
	int error = ECONNREFUSED;
	for (const addrinfo *at = found; at; at = at->ai_next) {
		const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
		if (fd < 0) {
			error = errno;
			continue;
		}
		if (connect(fd, at->ai_addr, at->ai_addrlen) == 0 || errno == EINPROGRESS)
			return fd;
		error = errno;
		close(fd);
	}
	return -error;
}

} // namespace

UsbmuxdAddress UsbmuxdAddress::current()
{
	return fromSetting(getenv("USBMUXD_SOCKET_ADDRESS"));
}

UsbmuxdAddress UsbmuxdAddress::fromSetting(const char *value)
{
	UsbmuxdAddress address;
	address.path = kDefaultSocket;
	if (!value)
		return address;
	const std::string text = value;
	if (text.rfind("UNIX:", 0) == 0) {
		if (text.size() > 5)
			address.path = text.substr(5);
		return address;
	}
	// The port follows the last colon, since an IPv6 host has colons of its own: "[::1]:27015"
	// gives host "::1" and port "27015".
	const size_t colon = text.rfind(':');
	if (colon == std::string::npos || colon == 0 || !allDigits(text.substr(colon + 1)))
		return address;
	std::string host = text.substr(0, colon);
	if (host.size() > 2 && host.front() == '[' && host.back() == ']')
		host = host.substr(1, host.size() - 2);
	address.kind = Tcp;
	address.path.clear();
	address.host = host;
	address.port = text.substr(colon + 1);
	return address;
}

int UsbmuxdAddress::connectNonBlocking() const
{
	return kind == Unix ? connectUnix(path) : connectTcp(host, port);
}

} // namespace portal
