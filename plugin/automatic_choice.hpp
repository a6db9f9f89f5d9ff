// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <obs.h>

// The device that a camera source chose by itself (the single attached device
// while "None" was chosen), on its way into the source's settings, so that the
// settings always say what the source shows.
//
// libobs lets a source's settings be written only on OBS's UI thread, where
// the frontend reads and writes them too; the choice is made on the source's
// worker. So it is handed to the UI thread as a task (obs_queue_task, never
// waited for) and written there, or sooner by the save or properties
// callback, which run on that thread as well.
//
// Until then the settings still say "None". An update that read them before
// the choice was written brings that stale "None", which must not undo the
// choice; one that read them afterwards brings a "None" that someone chose
// (the properties, a script, a hotkey, a remote control), which deselects.
// Each reading of the settings therefore takes a mark (mark, before it
// reads), and the worker asks with it (standingChoice).
//
// Threads: chosen, standingChoice and superseded on the source's worker;
// mark and superseded on the thread that reads the settings; write on the
// UI thread. Each takes a short lock and none waits.
class AutomaticChoice : public std::enable_shared_from_this<AutomaticChoice> {
public:
	// source: the host source whose settings get the choice; a weak
	// reference is kept, so a task that runs after the source has gone
	// writes nothing.
	static std::shared_ptr<AutomaticChoice> create(obs_source_t *source);
	~AutomaticChoice();
	AutomaticChoice(const AutomaticChoice &) = delete;
	AutomaticChoice &operator=(const AutomaticChoice &) = delete;

	// The device uuid was chosen: queues its writing on the UI thread.
	void chosen(const std::string &uuid);
	// Before the settings are read: how far the writing had come.
	uint64_t mark() const;
	// The settings were read with the mark and said "None": the device
	// chosen meanwhile if that "None" is stale, else nothing.
	std::optional<std::string> standingChoice(uint64_t mark) const;
	// Another selection came from the settings: the choice is not written
	// over it.
	void superseded();
	// Writes a choice not yet written into settings (the source's own, on
	// the UI thread). True when it wrote.
	bool write(obs_data_t *settings);

private:
	explicit AutomaticChoice(obs_source_t *source);
	static void writeTask(void *param);

	obs_weak_source_t *const source;

	mutable std::mutex mutex;
	// Counts the choices; the latest is the one that counts.
	uint64_t serial = 0;
	// The latest choice, until another selection supersedes it.
	std::optional<std::string> uuid;
	// The choice is in the settings.
	bool written = false;
	// The serial of the latest choice written.
	uint64_t writtenSerial = 0;
};
