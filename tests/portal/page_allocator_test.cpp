// SPDX-License-Identifier: GPL-2.0-or-later
// A buffer from kMappedFrom bytes on is pages of its own, mapped for it and
// unmapped with it; below that it comes from operator new. Checked through
// the process's own memory map, which is the same whatever allocator the
// build uses.

#include "portal/page_allocator.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using portal::PageAllocator;
using Buffer = std::vector<uint8_t, PageAllocator<uint8_t>>;
constexpr size_t kFrom = PageAllocator<uint8_t>::kMappedFrom;

// The length of the mapping of /proc/self/maps that begins at p, if any.
std::optional<size_t> mappingAt(const void *p)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line)) {
		std::istringstream in(line);
		uintptr_t start = 0, end = 0;
		char dash = 0;
		in >> std::hex >> start >> dash >> end;
		if (start == reinterpret_cast<uintptr_t>(p))
			return end - start;
	}
	return std::nullopt;
}

// True when every page of [p, p + size) is mapped.
bool mapped(const void *p, size_t size)
{
	const size_t page = size_t(sysconf(_SC_PAGESIZE));
	std::vector<unsigned char> pages((size + page - 1) / page);
	return mincore(const_cast<void *>(p), size, pages.data()) == 0 || errno != ENOMEM;
}

class PortalPageAllocatorMapped : public ::testing::TestWithParam<size_t> {};

TEST_P(PortalPageAllocatorMapped, BufferIsAMappingOfItsOwnAndGoesWithIt)
{
	const size_t size = GetParam();
	const uint8_t *data = nullptr;
	{
		Buffer buffer(size);
		data = buffer.data();
		const auto length = mappingAt(data);
		ASSERT_TRUE(length) << "no mapping begins at the buffer";
		EXPECT_GE(*length, size);
		// Zeroed as a vector promises, and writable to its last byte.
		EXPECT_EQ(buffer.front(), 0);
		EXPECT_EQ(buffer.back(), 0);
		buffer.back() = 0xAB;
		EXPECT_EQ(buffer.back(), 0xAB);
	}
	EXPECT_FALSE(mapped(data, size)) << "the pages are still mapped after the buffer went";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PortalPageAllocatorMapped,
			 ::testing::Values(kFrom, kFrom + 1, 3 * 1024 * 1024 + 5, 32u * 1024 * 1024 + 16));

TEST(PortalPageAllocator, SmallBuffersComeFromOperatorNew)
{
	for (size_t size : {size_t(1), size_t(4096), kFrom - 1}) {
		Buffer buffer(size);
		EXPECT_FALSE(mappingAt(buffer.data())) << size << " bytes got a mapping of their own";
	}
}

TEST(PortalPageAllocator, GrowingPastTheThresholdKeepsTheBytes)
{
	Buffer buffer;
	for (size_t i = 0; i < 4 * kFrom; i++)
		buffer.push_back(uint8_t(i * 7));
	ASSERT_TRUE(mappingAt(buffer.data()));
	for (size_t i = 0; i < buffer.size(); i++)
		ASSERT_EQ(buffer[i], uint8_t(i * 7)) << "at " << i;
}

} // namespace
