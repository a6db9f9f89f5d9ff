// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <obs-module.h>

// The source type "lumavey-source": an input with asynchronous video and
// audio whose every instance is a LumaveyInput. The callbacks are thin and
// forward to the instance.
namespace lumavey_source {

// The record as registered; every field not set is zero.
obs_source_info makeSourceInfo();

// Registers the record with libobs (once per load of the module).
void registerSource();

// Fills the device list property of props with "None" and the devices that
// the instance knows (data: the LumaveyInput, or null when the host asks
// for the properties of the type). Returns true so the host redraws.
bool populateDeviceList(obs_properties_t *props, obs_property_t *property, void *data);

// Forces a reconnect of the selected device; returns false (no redraw).
bool reconnectToDevice(obs_properties_t *props, obs_property_t *property, void *data);

} // namespace lumavey_source
