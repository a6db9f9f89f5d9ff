// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/page_allocator.hpp"

#include <sys/mman.h>

namespace portal {

// Anonymous private mappings through Linux's mmap family, with MAP_FAILED, which is not null,
// turned into nullptr.
void *mapPages(size_t bytes) noexcept
{
	void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return pages == MAP_FAILED ? nullptr : pages;
}

void unmapPages(void *pages, size_t bytes) noexcept
{
	munmap(pages, bytes);
}

void *remapPages(void *pages, size_t bytes, size_t newBytes) noexcept
{
	// May change the address: after success only the returned pointer is valid.
	void *moved = mremap(pages, bytes, newBytes, MREMAP_MAYMOVE);
	return moved == MAP_FAILED ? nullptr : moved;
}

} // namespace portal
