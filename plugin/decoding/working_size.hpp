// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

// The size that payloads of one stream need lately: the largest of the last
// one to two windows of packets. One oversized payload stops counting after
// at most two windows.
class WorkingSize {
public:
	static constexpr uint32_t kWindow = 128; // packets: about two seconds of video or three of audio

	void add(size_t bytes);
	size_t recent() const;

private:
	size_t current = 0;  // largest of the window being filled
	size_t previous = 0; // largest of the window before it
	uint32_t count = 0;  // packets in the current window
};
