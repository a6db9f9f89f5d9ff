// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/byte_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "portal/page_allocator.hpp"

namespace portal {

// Holds bytes in storage that append grows and shrinkToFit cuts to size, both through reallocate,
// which remaps pages or copies into a fresh block. The count never exceeds the room.
ByteBuffer::~ByteBuffer()
{
	if (bytes)
		PageAllocator<uint8_t>().deallocate(bytes, room);
}

void ByteBuffer::append(const uint8_t *from, size_t n)
{
	if (n == 0)
		return;
	// The source must not lie in this buffer: growing can free the old storage before the copy.
	// With room 8, count 6 and n 4, the new room is max(16, 10) = 16.
	if (n > room - count)
		reallocate(std::max(2 * room, count + n));
	std::memcpy(bytes + count, from, n);
	count += n;
}

void ByteBuffer::eraseFront(size_t n)
{
	n = std::min(n, count);
	if (n < count)
		std::memmove(bytes, bytes + n, count - n);
	count -= n;
}

void ByteBuffer::shrinkToFit()
{
	if (room > count)
		reallocate(count);
}

void ByteBuffer::reallocate(size_t newRoom)
{
	constexpr size_t kMapped = PageAllocator<uint8_t>::kMappedFrom;
	if (room >= kMapped && newRoom >= kMapped) {
		// Pages of its own before and after: moved by the kernel, not copied.
		void *moved = remapPages(bytes, room, newRoom);
		if (!moved)
			throw std::bad_alloc();
		bytes = static_cast<uint8_t *>(moved);
		room = newRoom;
		return;
	}
	// Allocated before the old block goes, so a throw leaves the buffer as it was.
	uint8_t *fresh = newRoom ? PageAllocator<uint8_t>().allocate(newRoom) : nullptr;
	if (count)
		std::memcpy(fresh, bytes, count);
	if (bytes)
		PageAllocator<uint8_t>().deallocate(bytes, room);
	bytes = fresh;
	room = newRoom;
}

} // namespace portal
