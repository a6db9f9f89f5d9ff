#pragma once

#include <cstdint>

// A decoder that has just been opened decodes its first keyframe more slowly
// (opening, cold caches, other sources starting at the same time) and falls
// a few packets behind. The overload rule waits until it has caught up once
// (at most one packet waiting after a step), or kLimitNs at most, before it
// throws a backlog away.
class StartupGrace {
public:
	static constexpr uint64_t kLimitNs = 2'000'000'000;

	// The decoder was opened at nowNs (host clock).
	void begin(uint64_t nowNs);
	// Whether the overload rule has to wait, given the backlog after a
	// step. Once it has said no, it says no until the next begin.
	bool holds(int32_t backlog, uint64_t nowNs);

private:
	bool running = false;
	uint64_t untilNs = 0;
};
