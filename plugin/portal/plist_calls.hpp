// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

#include <plist/plist.h>

namespace portal {

// The libplist calls whose form changed in libplist 2.3: what plist_to_xml and
// plist_to_bin hand out is freed with plist_mem_free there (plist_to_xml_free
// and plist_to_bin_free are gone), and plist_from_memory also reports the
// format it read.
// LUMAVEY_LIBPLIST_MEM_FREE comes from the build's check of the installed
// libplist.

// Frees what plist_to_xml wrote.
inline void freePlistText(char *text)
{
#if LUMAVEY_LIBPLIST_MEM_FREE
	plist_mem_free(text);
#else
	plist_to_xml_free(text);
#endif
}

// Frees what plist_to_bin wrote.
inline void freePlistBinary(char *bytes)
{
#if LUMAVEY_LIBPLIST_MEM_FREE
	plist_mem_free(bytes);
#else
	plist_to_bin_free(bytes);
#endif
}

// Parses XML or binary plist bytes; *node stays null when they are neither.
inline void plistFromMemory(const char *data, uint32_t length, plist_t *node)
{
#if LUMAVEY_LIBPLIST_MEM_FREE
	plist_from_memory(data, length, node, nullptr);
#else
	plist_from_memory(data, length, node);
#endif
}

} // namespace portal
