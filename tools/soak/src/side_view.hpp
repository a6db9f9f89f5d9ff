// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The sources the soak activates beside the program (obs_source_inc_active),
// drawn every frame into textures of their own. Whatever activates a source in
// OBS also draws it: the program's scenes, a transition, a canvas or an output
// of its own. And libobs refreshes an async source's texture only while it
// draws the source: a source held active but never drawn would keep showing
// an old picture once drawn, a state OBS does not put a source in.
//
// add and remove on any thread but libobs's graphics thread; the drawing runs
// there, in a main render callback, before the program's view.

#include <mutex>
#include <vector>

#include <obs.h>

namespace soak {

class SideView {
public:
	SideView();
	// Stops the drawing, frees the textures and releases the sources still held.
	~SideView();
	SideView(const SideView &) = delete;
	SideView &operator=(const SideView &) = delete;

	// Draws source from the next frame on; takes a reference.
	void add(obs_source_t *source);
	// Once this returns the source is no longer drawn; its reference is released.
	void remove(obs_source_t *source);

private:
	struct Entry {
		obs_source_t *source;
		gs_texrender_t *target; // made by the first draw
	};

	static void draw(void *param, uint32_t width, uint32_t height);

	std::mutex mutex; // held by draw over a whole frame
	std::vector<Entry> entries;
};

} // namespace soak
