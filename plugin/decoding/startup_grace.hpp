// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

// A decoder that has just been opened decodes its first keyframe more slowly
// (opening, cold caches) and, when many sources start together, shares the
// machine with their first keyframes too; it falls some packets behind and
// then catches up. The overload rule waits for that: for the first second
// after opening, and after it until the decoder has caught up (at most one
// packet waiting after a step), two seconds at most. A backlog beyond what
// two seconds of a camera stream make ends it at once: a flood is no start-up.
class StartupGrace {
public:
	static constexpr uint64_t kMinimumNs = 1'000'000'000;
	static constexpr uint64_t kLimitNs = 2'000'000'000;
	static constexpr int32_t kMaxBacklog = 120;               // packets
	static constexpr uint64_t kMaxBacklogBytes = 64ULL << 20; // payload bytes

	// The decoder was opened at nowNs (host clock).
	void begin(uint64_t nowNs);
	// Whether the overload rule has to wait, given the backlog after a
	// step (packets and their bytes). Once it has said no, it says no until
	// the next begin.
	bool holds(int32_t backlog, uint64_t backlogBytes, uint64_t nowNs);

private:
	bool running = false;
	uint64_t openedNs = 0;
};
