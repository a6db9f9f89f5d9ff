// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>

namespace portal {

// A growable run of bytes whose storage comes from PageAllocator: from its
// kMappedFrom bytes on, pages of its own rather than a block of the host's
// malloc. Bytes are moved with memcpy and memmove. Not thread-safe.
class ByteBuffer {
public:
	ByteBuffer() = default;
	~ByteBuffer();
	ByteBuffer(const ByteBuffer &) = delete;
	ByteBuffer &operator=(const ByteBuffer &) = delete;

	const uint8_t *data() const { return bytes; }
	size_t size() const { return count; }
	size_t capacity() const { return room; }
	bool empty() const { return count == 0; }

	// Appends n bytes; storage that has to grow at least doubles, so it
	// stays within twice the bytes held. May throw std::bad_alloc.
	void append(const uint8_t *from, size_t n);
	// Drops the first n bytes (at most size()); the rest moves to the front.
	void eraseFront(size_t n);
	// Keeps the storage.
	void clear() { count = 0; }
	// Storage of exactly size() bytes; none when empty.
	void shrinkToFit();

private:
	void reallocate(size_t newRoom);

	uint8_t *bytes = nullptr;
	size_t count = 0;
	size_t room = 0;
};

} // namespace portal
