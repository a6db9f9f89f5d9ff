// SPDX-License-Identifier: GPL-2.0-or-later
// The module's entry points: declaration, default locale and load.

#include <obs-module.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "lumavey_revision.h"
#include "lumavey_source.hpp"
#include "portal/left_threads.hpp"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("obs-lumavey-source", "en-US")

namespace {

// The file this module was loaded from: the real path of what the loader
// opened (OBS may hand it a relative path, a doubled slash or a link).
std::string modulePath()
{
	Dl_info info{};
	if (dladdr(reinterpret_cast<void *>(&obs_module_load), &info) == 0 || info.dli_fname == nullptr)
		return "(unknown)";
	char real[PATH_MAX];
	if (realpath(info.dli_fname, real) != nullptr)
		return real;
	return info.dli_fname;
}

} // namespace

bool obs_module_load(void)
{
	blog(LOG_INFO, "Loading Lumavey Plugin (version %s)", LUMAVEY_VERSION);
	// Which build and which file: a user copy and a system copy log the
	// same line above.
	const std::string path = modulePath();
	blog(LOG_INFO, "[obs-lumavey-plugin] Lumavey Plugin %s, git revision %s, loaded from %s", LUMAVEY_VERSION,
	     LUMAVEY_GIT_REVISION, path.c_str());
	if (obs_source_get_display_name("lumavey-source") != nullptr)
		blog(LOG_WARNING,
		     "[obs-lumavey-plugin] another copy of this module has registered \"lumavey-source\" already; "
		     "OBS keeps that one and not %s",
		     path.c_str());
	portal::LeftThreads::instance().setLog(
		[](const std::string &line) { blog(LOG_WARNING, "[obs-lumavey-plugin] %s", line.c_str()); });
	lumavey_source::registerSource();
	return true;
}
