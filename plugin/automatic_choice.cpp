// SPDX-License-Identifier: GPL-2.0-or-later
#include "automatic_choice.hpp"

#include <new>

#include <obs.hpp>

#include "udid_setting.hpp"

std::shared_ptr<AutomaticChoice> AutomaticChoice::create(obs_source_t *source)
{
	return std::shared_ptr<AutomaticChoice>(new AutomaticChoice(source));
}

AutomaticChoice::AutomaticChoice(obs_source_t *source_)
	: source(source_ ? obs_source_get_weak_source(source_) : nullptr)
{
}

AutomaticChoice::~AutomaticChoice()
{
	obs_weak_source_release(source);
}

void AutomaticChoice::chosen(const std::string &choice)
{
	{
		std::lock_guard lock(mutex);
		serial++;
		uuid = choice;
		written = false;
	}
	// The task holds this object until it has run; OBS runs it on its UI
	// thread when that thread is next free, and nothing here waits for it.
	auto *task = new (std::nothrow) std::shared_ptr<AutomaticChoice>(shared_from_this());
	if (task)
		obs_queue_task(OBS_TASK_UI, writeTask, task, false);
}

void AutomaticChoice::writeTask(void *param)
{
	std::unique_ptr<std::shared_ptr<AutomaticChoice>> self(static_cast<std::shared_ptr<AutomaticChoice> *>(param));
	const OBSSourceAutoRelease target = obs_weak_source_get_source((*self)->source);
	if (!target)
		return;
	const OBSDataAutoRelease settings = obs_source_get_settings(target);
	(*self)->write(settings);
}

uint64_t AutomaticChoice::mark() const
{
	std::lock_guard lock(mutex);
	return writtenSerial;
}

std::optional<std::string> AutomaticChoice::standingChoice(uint64_t readMark) const
{
	std::lock_guard lock(mutex);
	// Read before the latest choice was in the settings: they still said
	// the "None" that the choice was made from.
	if (uuid && readMark < serial)
		return uuid;
	return std::nullopt;
}

void AutomaticChoice::superseded()
{
	std::lock_guard lock(mutex);
	uuid.reset();
}

bool AutomaticChoice::write(obs_data_t *settings)
{
	// Under the lock: a reading that takes its mark after this sees the
	// choice in the settings.
	std::lock_guard lock(mutex);
	if (!uuid || written || !settings)
		return false;
	obs_data_set_string(settings, "setting_device_uuid", udid_setting::fromUdid(*uuid).c_str());
	written = true;
	writtenSerial = serial;
	return true;
}
