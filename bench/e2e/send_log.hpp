// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace e2e {

// When each picture went out, by the number it carries. Numbers repeat when
// a stream loops, so a picture seen at time t belongs to the latest send of
// its number before t. Any thread may add; lookups come after the sends.
class SendLog {
public:
	void add(uint32_t picture, uint64_t sentNs);
	void clear();
	// The latest send of picture at or before ns.
	std::optional<uint64_t> latestBefore(uint32_t picture, uint64_t ns) const;
	// The time of the latest send of any picture at or before ns.
	std::optional<uint64_t> lastSendBefore(uint64_t ns) const;
	// Every send in [fromNs, toNs].
	size_t countBetween(uint64_t fromNs, uint64_t toNs) const;

private:
	mutable std::mutex mutex;
	std::unordered_map<uint32_t, std::vector<uint64_t>> sends; // in the order added, which is time order
};

} // namespace e2e
