// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <unistd.h>

namespace portal {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
public:
	UniqueFd() = default;
	explicit UniqueFd(int fd) : fd(fd) {}
	~UniqueFd() { reset(); }
	// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
	// owner.
	UniqueFd(UniqueFd &&other) noexcept : fd(other.release()) {}
	UniqueFd &operator=(UniqueFd &&other) noexcept
	{
		if (this != &other)
			reset(other.release());
		return *this;
	}
	UniqueFd(const UniqueFd &) = delete;
	UniqueFd &operator=(const UniqueFd &) = delete;

	int get() const { return fd; }
	// Zero is a real descriptor, so only negative numbers mean none.
	bool valid() const { return fd >= 0; }
	// Gives up ownership without closing; whoever takes the number must close it.
	int release()
	{
		const int out = fd;
		fd = -1;
		return out;
	}
	void reset(int newFd = -1)
	{
		if (fd >= 0)
			close(fd);
		fd = newFd;
	}

private:
	int fd = -1;
};

} // namespace portal
