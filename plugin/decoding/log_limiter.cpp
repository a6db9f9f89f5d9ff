// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/log_limiter.hpp"

// Refused calls leave lastNs alone, so constant failures still log once a period.
bool LogLimiter::allow(uint64_t nowNs)
{
	if (written && nowNs >= lastNs && nowNs - lastNs < kPeriodNs)
		return false;
	written = true;
	lastNs = nowNs;
	return true;
}
