// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/ignored_packets.hpp"

#include <util/base.h>

void IgnoredPackets::note(int type, int tag, size_t size, uint64_t nowNs)
{
	const uint64_t n = total.fetch_add(1, std::memory_order_relaxed) + 1;
	if (nowNs < quietUntilNs.load(std::memory_order_relaxed))
		return;
	std::lock_guard lock(mutex);
	if (!limiter.allow(nowNs))
		return;
	quietUntilNs.store(nowNs + limiter.periodNs(), std::memory_order_relaxed);
	blog(LOG_INFO, format, type, tag, static_cast<int>(size), static_cast<unsigned long long>(n));
}
