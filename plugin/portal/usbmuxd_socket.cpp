// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/usbmuxd_socket.hpp"

#include <sys/socket.h>
#include <usbmuxd.h>

namespace portal {

UsbmuxdSocket &UsbmuxdSocket::operator=(UsbmuxdSocket &&other) noexcept
{
	if (this != &other) {
		close();
		fd = other.release();
	}
	return *this;
}

int UsbmuxdSocket::release()
{
	const int out = fd;
	fd = -1;
	return out;
}

bool UsbmuxdSocket::close()
{
	if (fd < 0)
		return false;
	// The number may be taken by an unrelated file the moment it is closed:
	// it is forgotten first.
	return usbmuxd_disconnect(release()) != 0;
}

void UsbmuxdSocket::shutdown() const
{
	if (fd >= 0)
		::shutdown(fd, SHUT_RDWR);
}

} // namespace portal
