// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/startup_grace.hpp"

void StartupGrace::begin(uint64_t nowNs)
{
	running = true;
	openedNs = nowNs;
}

bool StartupGrace::holds(int32_t backlog, uint64_t backlogBytes, uint64_t nowNs)
{
	// With one packet waiting at 1.2 s the grace ends; with five it lasts until 2 s, unless the
	// backlog passes a limit first.
	const uint64_t elapsed = nowNs - openedNs;
	const bool caughtUp = elapsed >= kMinimumNs && backlog <= 1;
	const bool flooded = backlog > kMaxBacklog || backlogBytes > kMaxBacklogBytes;
	if (running && (elapsed >= kLimitNs || caughtUp || flooded))
		running = false;
	return running;
}
