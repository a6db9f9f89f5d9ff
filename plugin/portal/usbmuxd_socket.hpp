// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

namespace portal {

// Owns one socket that usbmuxd_connect opened and closes it with
// usbmuxd_disconnect when it goes, unless close or release came first. An
// owner that holds no socket (default-constructed, moved from, closed) does
// nothing.
//
// Threads: one owner is used by one thread at a time (its user's lock).
class UsbmuxdSocket {
public:
	UsbmuxdSocket() = default;
	// Takes a descriptor that usbmuxd_connect returned; a negative result
	// (an error) leaves the owner empty.
	explicit UsbmuxdSocket(int descriptor) : fd(descriptor < 0 ? -1 : descriptor) {}
	~UsbmuxdSocket() { close(); }
	UsbmuxdSocket(UsbmuxdSocket &&other) noexcept : fd(other.release()) {}
	UsbmuxdSocket &operator=(UsbmuxdSocket &&other) noexcept;
	UsbmuxdSocket(const UsbmuxdSocket &) = delete;
	UsbmuxdSocket &operator=(const UsbmuxdSocket &) = delete;

	int get() const { return fd; }
	bool valid() const { return fd >= 0; }
	// Gives the descriptor up without closing it.
	int release();
	// Closes the socket now (the owner is empty after). True only when
	// usbmuxd_disconnect failed; an empty owner gives false.
	bool close();
	// Shuts the socket down both ways: a receive blocked on it returns at
	// once. The descriptor stays open and owned.
	void shutdown() const;

private:
	int fd = -1;
};

} // namespace portal
