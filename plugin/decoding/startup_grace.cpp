#include "decoding/startup_grace.hpp"

void StartupGrace::begin(uint64_t nowNs)
{
	running = true;
	untilNs = nowNs + kLimitNs;
}

bool StartupGrace::holds(int32_t backlog, uint64_t nowNs)
{
	if (running && (backlog <= 1 || nowNs >= untilNs))
		running = false;
	return running;
}
