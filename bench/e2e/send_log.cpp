// SPDX-License-Identifier: GPL-2.0-or-later
#include "send_log.hpp"

#include <algorithm>

namespace e2e {

// Keeps, under one mutex, a list of send times per picture number, and answers questions about
// them by time. add() appends without sorting, while the two "before" lookups search by halves, so
// sends of one picture must be added in time order.
void SendLog::add(uint32_t picture, uint64_t sentNs)
{
	std::lock_guard lock(mutex);
	sends[picture].push_back(sentNs);
}

void SendLog::clear()
{
	std::lock_guard lock(mutex);
	sends.clear();
}

std::optional<uint64_t> SendLog::latestBefore(uint32_t picture, uint64_t ns) const
{
	std::lock_guard lock(mutex);
	auto it = sends.find(picture);
	if (it == sends.end())
		return std::nullopt;
	const std::vector<uint64_t> &times = it->second;
	// First time later than ns, so its predecessor is the answer: with 10, 20, 30 and ns 20 it
	// points at 30, giving 20.
	auto after = std::upper_bound(times.begin(), times.end(), ns);
	if (after == times.begin())
		return std::nullopt;
	return *(after - 1);
}

std::optional<uint64_t> SendLog::lastSendBefore(uint64_t ns) const
{
	std::lock_guard lock(mutex);
	std::optional<uint64_t> last;
	// The map has no time order across pictures, so each list offers its own candidate.
	for (const auto &[picture, times] : sends) {
		auto after = std::upper_bound(times.begin(), times.end(), ns);
		if (after != times.begin() && (!last || *(after - 1) > *last))
			last = *(after - 1);
	}
	return last;
}

size_t SendLog::countBetween(uint64_t fromNs, uint64_t toNs) const
{
	std::lock_guard lock(mutex);
	size_t n = 0;
	for (const auto &[picture, times] : sends)
		n += static_cast<size_t>(std::count_if(times.begin(), times.end(),
						       [&](uint64_t t) { return t >= fromNs && t <= toNs; }));
	return n;
}

} // namespace e2e
