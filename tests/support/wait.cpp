// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/wait.hpp"

#include <thread>

namespace testsupport {

// Calls pred at least once, even with a zero time-out, and once more after the deadline, so a late
// success still counts.
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return pred();
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

} // namespace testsupport
