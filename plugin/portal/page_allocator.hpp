// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace portal {

// Maps `bytes` of fresh zeroed pages of their own, or returns nullptr.
void *mapPages(size_t bytes) noexcept;
// Gives back what mapPages(bytes) returned.
void unmapPages(void *pages, size_t bytes) noexcept;
// Resizes what mapPages(bytes) returned, keeping its contents up to the
// smaller size (moved, not copied); nullptr when that fails, the pages then
// unchanged.
void *remapPages(void *pages, size_t bytes, size_t newBytes) noexcept;

// An allocator for buffers that may grow large for a moment, such as the
// framing's pending bytes while a packet of many megabytes comes in.
//
// From kMappedFrom bytes on, each allocation is an anonymous mapping of its
// own, returned to the system the moment it is freed. Such buffers therefore
// never pass through the host's malloc, whose glibc implementation would
// otherwise raise its mmap threshold to the largest chunk freed (up to
// 32 MiB): every later allocation of the host up to that size would then
// come from the per-thread arenas and stay there, fragmented, long after.
// Smaller allocations use operator new.
template<typename T>
class PageAllocator {
public:
	using value_type = T;

	static constexpr size_t kMappedFrom = 128 * 1024; // glibc's own default threshold

	PageAllocator() noexcept = default;
	template<typename U>
	PageAllocator(const PageAllocator<U> &) noexcept
	{
	}

	T *allocate(size_t n)
	{
		if (n > SIZE_MAX / sizeof(T))
			throw std::bad_array_new_length();
		const size_t bytes = n * sizeof(T);
		if (bytes < kMappedFrom)
			return static_cast<T *>(::operator new(bytes));
		void *pages = mapPages(bytes);
		if (!pages)
			throw std::bad_alloc();
		return static_cast<T *>(pages);
	}

	void deallocate(T *p, size_t n) noexcept
	{
		const size_t bytes = n * sizeof(T);
		if (bytes < kMappedFrom)
			::operator delete(p);
		else
			unmapPages(p, bytes);
	}

	template<typename U>
	bool operator==(const PageAllocator<U> &) const noexcept
	{
		return true;
	}
};

} // namespace portal
