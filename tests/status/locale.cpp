// SPDX-License-Identifier: GPL-2.0-or-later
// The module's text lookup for tests that link the status parts without the
// module: the real en-US locale file, through libobs's own text lookup.

#include <obs-module.h>
#include <util/text-lookup.h>

namespace {

struct Locale {
	lookup_t *lookup = text_lookup_create(LUMAVEY_LOCALE_FILE);
	~Locale() { text_lookup_destroy(lookup); }
};

} // namespace

extern "C" const char *obs_module_text(const char *key)
{
	static Locale locale;
	const char *text = key;
	text_lookup_getstr(locale.lookup, key, &text);
	return text;
}
