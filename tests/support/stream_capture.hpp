// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Redirects a standard stream (1 or 2) into a temporary file while it exists,
// so tests can read the diagnostic lines that the code writes there from any
// thread. lines() flushes the C and C++ streams first: some lines are
// written without a flush on purpose.
class StreamCapture {
public:
	explicit StreamCapture(int fd);
	~StreamCapture();
	StreamCapture(const StreamCapture &) = delete;
	StreamCapture &operator=(const StreamCapture &) = delete;

	std::string text() const;
	std::vector<std::string> lines() const;
	size_t count(const std::string &line) const;
	size_t countPrefix(const std::string &prefix) const;

private:
	int fd;
	int saved;
	std::string path;
};

} // namespace testsupport
