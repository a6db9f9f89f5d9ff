// SPDX-License-Identifier: GPL-2.0-or-later
#include "camera_rig.hpp"

#include <cstdlib>
#include <iostream>
#include <thread>

namespace plugintest {

CameraRig::CameraRig()
{
	if (!getenv("DISPLAY")) {
		std::cerr << "needs an X display: source scripts/xvfb.sh; start_xvfb\n";
		return;
	}
	obshost::CallbackTimer::watch("lumavey-source");
	// The && stops at the first failure, so active() is asked only once the module has loaded.
	ready = startHost() && loadModule() && obshost::CallbackTimer::active();
	if (host->ok() && !obshost::CallbackTimer::active())
		std::cerr << "the source's callbacks are not timed: link the program with ENABLE_EXPORTS\n";
}

bool CameraRig::release(obs_source_t *source, std::chrono::milliseconds timeout)
{
	// Counted before the release, since destroy may run on its own thread before waitFor() is
	// reached: with 2 calls so far, it waits for the third.
	const size_t destroyed = obshost::CallbackTimer::calls("destroy").size();
	host->releaseSource(source);
	return obshost::CallbackTimer::waitFor("destroy", destroyed + 1, timeout);
}

void CameraRig::hideAndShowUnderEachOption(obs_source_t *source, const std::string &uuid,
					   std::chrono::milliseconds pause)
{
	// Each change of the program waits for the source's callback: libobs
	// acts on it at its next tick, and a hide and show within one tick (a
	// busy machine's) would be none.
	constexpr auto kCallbackComes = std::chrono::seconds(10);
	for (bool disconnectOnInactive : {false, true}) {
		update(source, makeSettings(uuid, disconnectOnInactive));
		std::this_thread::sleep_for(pause);
		const size_t hidden = log.count("[obs-lumavey-plugin] Deactivating");
		host->setProgram(nullptr);
		log.waitFor("[obs-lumavey-plugin] Deactivating", hidden + 1, kCallbackComes);
		std::this_thread::sleep_for(pause);
		const size_t shown = log.count("[obs-lumavey-plugin] Activating");
		host->setProgram(source);
		log.waitFor("[obs-lumavey-plugin] Activating", shown + 1, kCallbackComes);
		std::this_thread::sleep_for(pause);
	}
}

} // namespace plugintest
