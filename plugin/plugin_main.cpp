// The module's entry points: declaration, default locale and load.

#include <obs-module.h>

#include "lumavey_source.hpp"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("obs-lumavey-source", "en-US")

bool obs_module_load(void)
{
	blog(LOG_INFO, "Loading Lumavey Plugin (version %s)", LUMAVEY_VERSION);
	lumavey_source::registerSource();
	return true;
}
