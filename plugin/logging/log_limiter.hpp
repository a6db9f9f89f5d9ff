// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

// The module's one rule against log floods: at most one line per period.
// The first line goes out at once, later ones only once a period has passed
// since the last that went out; the ones held back meanwhile are counted, so
// that the next line can say how many there were. Not thread-safe: one owner,
// or the owner's lock.
class LogLimiter {
public:
	static constexpr uint64_t kSecondNs = 1'000'000'000;
	static constexpr uint64_t kMinuteNs = 60 * kSecondNs;

	explicit LogLimiter(uint64_t periodNs = kMinuteNs) : period(periodNs) {}

	// Whether a line may be written now (a monotonic clock in ns, such as
	// os_gettime_ns). One that may not is counted as held back. A clock
	// that went back lets the line out.
	bool allow(uint64_t nowNs);
	// After allow() said yes: the lines held back between the last line and
	// this one.
	uint64_t heldBackBefore() const { return toldHeldBack; }
	// Lines held back since the last that went out.
	uint64_t heldBack() const { return holding; }
	// Whether lines were held back and one may go out now: the count is due.
	bool due(uint64_t nowNs) const;

	uint64_t periodNs() const { return period; }

private:
	uint64_t period;
	bool written = false;
	uint64_t lastNs = 0;
	uint64_t holding = 0;
	uint64_t toldHeldBack = 0;
};
