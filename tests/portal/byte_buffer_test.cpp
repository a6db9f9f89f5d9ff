// SPDX-License-Identifier: GPL-2.0-or-later
// The framing's byte buffer: bytes survive growth (copied below the mapping
// size, moved by the kernel above it), erasing the front and shrinking; its
// storage stays within twice the bytes held while growing; large storage is
// pages of its own and goes when shrunk.

#include "portal/byte_buffer.hpp"
#include "portal/page_allocator.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using portal::ByteBuffer;
constexpr size_t kFrom = portal::PageAllocator<uint8_t>::kMappedFrom;

bool mappingBeginsAt(const void *p)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line)) {
		std::istringstream in(line);
		uintptr_t start = 0;
		in >> std::hex >> start;
		if (start == reinterpret_cast<uintptr_t>(p))
			return true;
	}
	return false;
}

bool mapped(const void *p, size_t size)
{
	std::vector<unsigned char> pages((size + 4095) / 4096 + 1);
	return mincore(const_cast<void *>(p), size, pages.data()) == 0 || errno != ENOMEM;
}

uint8_t byteAt(size_t i)
{
	return uint8_t(i * 13 + i / 251);
}

TEST(PortalByteBuffer, BytesSurviveGrowthEraseAndShrinkAcrossTheMappingSize)
{
	ByteBuffer buffer;
	size_t front = 0; // index of the first byte held
	size_t next = 0;
	// Odd steps, so growth happens below, across and above kMappedFrom.
	for (size_t step : {size_t(7), size_t(4093), kFrom - 11, size_t(3), 5 * kFrom + 1, size_t(64 * 1024)}) {
		std::vector<uint8_t> chunk(step);
		for (auto &b : chunk)
			b = byteAt(next++);
		buffer.append(chunk.data(), chunk.size());
		EXPECT_LE(buffer.capacity(), 2 * buffer.size() + step);
		const size_t drop = buffer.size() / 3;
		buffer.eraseFront(drop);
		front += drop;
		ASSERT_EQ(buffer.size(), next - front);
		for (size_t i = 0; i < buffer.size(); i++)
			ASSERT_EQ(buffer.data()[i], byteAt(front + i)) << "after a step of " << step << ", at " << i;
	}
	ASSERT_GE(buffer.capacity(), kFrom);
	EXPECT_TRUE(mappingBeginsAt(buffer.data())) << "large storage is not pages of its own";

	buffer.eraseFront(buffer.size() - 10);
	const uint8_t *large = buffer.data();
	const size_t largeRoom = buffer.capacity();
	buffer.shrinkToFit();
	EXPECT_EQ(buffer.capacity(), 10u);
	EXPECT_FALSE(mapped(large, largeRoom)) << "shrinking kept the large pages";
	for (size_t i = 0; i < 10; i++)
		EXPECT_EQ(buffer.data()[i], byteAt(next - 10 + i));

	buffer.clear();
	buffer.shrinkToFit();
	EXPECT_EQ(buffer.capacity(), 0u);
	EXPECT_TRUE(buffer.empty());
}

} // namespace
