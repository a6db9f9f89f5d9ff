// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace portal {

// Where the usbmuxd daemon listens, found the way libusbmuxd finds it, so that
// a connection of our own reaches the same daemon as the library's calls:
// USBMUXD_SOCKET_ADDRESS "UNIX:/path" is a unix socket, "HOST:PORT" (an IPv4
// address, "[IPv6]" or a name such as localhost) a TCP one; anything else, or
// no value, is the daemon's usual socket /var/run/usbmuxd.
class UsbmuxdAddress {
public:
	enum Kind { Unix, Tcp };

	static constexpr const char *kDefaultSocket = "/var/run/usbmuxd";

	// The address libusbmuxd uses now (it reads the variable on every
	// connection, so this is asked again for every connection).
	static UsbmuxdAddress current();
	// The address a value of USBMUXD_SOCKET_ADDRESS stands for; null is unset.
	static UsbmuxdAddress fromSetting(const char *value);

	Kind kind = Unix;
	std::string path; // Unix
	std::string host; // Tcp, without brackets
	std::string port; // Tcp, digits

	// Starts a non-blocking connection: a socket descriptor (the connection
	// may still be in progress for TCP), or a negated errno value.
	int connectNonBlocking() const;

	bool operator==(const UsbmuxdAddress &) const = default;
};

} // namespace portal
