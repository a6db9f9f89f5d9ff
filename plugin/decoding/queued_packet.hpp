// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <vector>

// One received packet waiting for its decoder. The version word is not kept.
struct QueuedPacket {
	std::vector<uint8_t> data; // the packet's payload, owned
	int32_t type = 0;          // type word as received
	int32_t tag = 0;           // tag word as received
	// Host clock (os_gettime_ns) when the packet's bytes had arrived; 0 when
	// unknown: the packet is then timed when its step begins.
	uint64_t receivedNs = 0;
	// The video decoder's flush count when input queued the packet: one of
	// a stream flushed meanwhile is not decoded. kNotCounted: always decoded.
	static constexpr uint64_t kNotCounted = UINT64_MAX;
	uint64_t flushCount = kNotCounted;
};
