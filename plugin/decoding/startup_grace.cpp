#include "decoding/startup_grace.hpp"

void StartupGrace::begin(uint64_t nowNs)
{
	running = true;
	openedNs = nowNs;
}

bool StartupGrace::holds(int32_t backlog, uint64_t nowNs)
{
	const uint64_t elapsed = nowNs - openedNs;
	if (running && (elapsed >= kLimitNs || (elapsed >= kMinimumNs && backlog <= 1)))
		running = false;
	return running;
}
