// SPDX-License-Identifier: GPL-2.0-or-later
#include "side_view.hpp"

#include <algorithm>

#include <graphics/vec4.h>

namespace soak {

// Renders each added source into a texture of its own whenever libobs draws the main output,
// through a callback registered here and removed in the destructor. add takes a reference and
// remove gives it back; draw creates the textures lazily, and mutex keeps entries stable while it
// walks them.
SideView::SideView()
{
	obs_add_main_render_callback(draw, this);
}

SideView::~SideView()
{
	// Waits for a draw in progress: libobs holds the callbacks' lock over them.
	obs_remove_main_render_callback(draw, this);
	obs_enter_graphics();
	for (const Entry &entry : entries)
		gs_texrender_destroy(entry.target);
	obs_leave_graphics();
	for (const Entry &entry : entries)
		obs_source_release(entry.source);
}

void SideView::add(obs_source_t *source)
{
	obs_source_t *held = obs_source_get_ref(source);
	if (!held)
		return;
	std::lock_guard lock(mutex);
	// The texture starts null because creating it needs the graphics context, which draw has.
	entries.push_back({held, nullptr});
}

void SideView::remove(obs_source_t *source)
{
	Entry gone{};
	{
		std::lock_guard lock(mutex);
		auto entry = std::find_if(entries.begin(), entries.end(),
					  [source](const Entry &e) { return e.source == source; });
		if (entry == entries.end())
			return;
		// Copied out so that the texture and the reference outlive the erased entry until they are
		// released below.
		gone = *entry;
		entries.erase(entry);
	}
	// Not under the lock: draw holds it inside the graphics context.
	obs_enter_graphics();
	gs_texrender_destroy(gone.target);
	obs_leave_graphics();
	obs_source_release(gone.source);
}

void SideView::draw(void *param, uint32_t, uint32_t)
{
	auto *self = static_cast<SideView *>(param);
	std::lock_guard lock(self->mutex);
	for (Entry &entry : self->entries) {
		const uint32_t width = obs_source_get_width(entry.source);
		const uint32_t height = obs_source_get_height(entry.source);
		if (width == 0 || height == 0)
			continue;
		if (!entry.target)
			entry.target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
		if (!entry.target)
			continue;
		// Without the reset, gs_texrender_begin refuses a target already rendered in an earlier
		// frame.
		gs_texrender_reset(entry.target);
		if (!gs_texrender_begin(entry.target, width, height))
			continue;
		struct vec4 clear;
		vec4_zero(&clear);
		gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
		gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
		obs_source_video_render(entry.source);
		gs_texrender_end(entry.target);
	}
}

} // namespace soak
