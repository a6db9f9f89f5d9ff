// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The built module in the real libobs with its callbacks timed on their
// calling threads (see obshost/callback_timer.hpp: the program is linked
// with its symbols exported). Used by the tests that show the camera source
// never makes OBS wait, and by their benchmark.

#include "plugin_host.hpp"

#include "obshost/callback_timer.hpp"

#include <chrono>
#include <string>

#include <obs.h>

namespace plugintest {

class CameraRig : public PluginHost {
public:
	CameraRig();

	bool ok() const { return ready; }

	// Releases the source; libobs destroys it on a thread of its own. True
	// once its destroy callback has returned (within the time-out).
	bool release(obs_source_t *source, std::chrono::milliseconds timeout = std::chrono::seconds(5));

	// The disconnect-on-inactive option off, then on (the device uuid
	// selected): under each the source is hidden and shown again, with a
	// pause after each step.
	void hideAndShowUnderEachOption(obs_source_t *source, const std::string &uuid, std::chrono::milliseconds pause);

private:
	bool ready = false;
};

} // namespace plugintest
