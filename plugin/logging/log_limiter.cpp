// SPDX-License-Identifier: GPL-2.0-or-later
#include "logging/log_limiter.hpp"

bool LogLimiter::allow(uint64_t nowNs)
{
	if (written && nowNs >= lastNs && nowNs - lastNs < period) {
		holding++;
		return false;
	}
	written = true;
	lastNs = nowNs;
	toldHeldBack = holding;
	holding = 0;
	return true;
}

bool LogLimiter::due(uint64_t nowNs) const
{
	return holding > 0 && (nowNs < lastNs || nowNs - lastNs >= period);
}
