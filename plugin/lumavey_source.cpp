// SPDX-License-Identifier: GPL-2.0-or-later
#include "lumavey_source.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <obs.hpp>

#include "lumavey_input.hpp"
#include "memory/heap_trimmer.hpp"
#include "status/text_format.hpp"
#include "steps/step_queue.hpp"
#include "udid_setting.hpp"

namespace lumavey_source {

namespace {

// status: the status line's look, from its severity.
obs_text_info_type infoType(status::Severity severity)
{
	switch (severity) {
	case status::Severity::Warning:
		return OBS_TEXT_INFO_WARNING;
	case status::Severity::Error:
		return OBS_TEXT_INFO_ERROR;
	case status::Severity::Normal:
		break;
	}
	return OBS_TEXT_INFO_NORMAL;
}

const char *getName(void *)
{
	return obs_module_text("OBSLumavey.Title");
}

// Frees stopped camera sources on a thread of the module's own, joined when
// the module goes: freeing the H.264 decoder joins FFmpeg's decoding threads,
// tens of milliseconds that destroy need not wait for. Beside it, the heap
// trimmer that the sources ask for a trim once a stream has ended or a source
// has been freed.
struct Disposer {
	memory::HeapTrimmer trimmer; // declared first: the last step may still ask it
	StepQueue queue;
	bool running = false;

	Disposer()
	{
		try {
			queue.start();
			running = true;
		} catch (const std::system_error &) {
			// No thread: destroy frees the instance itself.
		}
		try {
			trimmer.start();
		} catch (const std::system_error &) {
			// No thread: requests wait for ever, and nothing is trimmed.
		}
	}
};

Disposer &disposer()
{
	static Disposer instance;
	return instance;
}

void memoryReleased()
{
	disposer().trimmer.request();
}

// The callbacks below return at once: what waits for a device is posted to the
// instance's worker (libobs runs update, activate and deactivate on its
// graphics thread, where any wait stalls every output).

void update(void *data, obs_data_t *settings)
{
	auto *input = static_cast<LumaveyInput *>(data);
	// The selection is applied (and the connection re-evaluated) before the
	// new disconnect-on-inactive value is stored: the worker takes them in
	// this order.
	input->takeSelection(settings);
	obs_source_set_async_unbuffered(input->source, obs_data_get_int(settings, "latency") == 1);
	input->setDisconnectOnInactive(obs_data_get_bool(settings, "setting_disconnect_on_inactive"));
}

void *create(obs_data_t *settings, obs_source_t *source)
{
	LumaveyInput *input = nullptr;
	try {
		input = new LumaveyInput(source, settings, memoryReleased);
	} catch (const std::exception &error) {
		const char *name = obs_source_get_name(source);
		blog(LOG_ERROR, "[obs-lumavey-plugin] '%s': could not create the camera source: %s", name ? name : "",
		     error.what());
		return nullptr;
	}
	update(input, settings);
	return input;
}

void destroy(void *data)
{
	if (!data)
		return;
	auto *input = static_cast<LumaveyInput *>(data);
	// Nothing of the instance runs or outputs once this returns.
	input->stop();
	// The step holds the instance: it is freed once the step has run, or
	// here, with the step, when the disposer takes none.
	auto step = [owned = std::shared_ptr<LumaveyInput>(input)]() mutable {
		owned.reset();
		memoryReleased();
	};
	if (disposer().running)
		disposer().queue.post(std::move(step));
}

void getDefaults(obs_data_t *settings)
{
	obs_data_set_default_string(settings, "setting_device_uuid", "");
	obs_data_set_default_int(settings, "latency", 1);
	obs_data_set_default_bool(settings, "setting_disconnect_on_inactive", false);
}

obs_properties_t *getProperties(void *data)
{
	// On the UI thread, before the properties show the settings: a device
	// chosen automatically is written into them now.
	if (data) {
		auto *input = static_cast<LumaveyInput *>(data);
		const OBSDataAutoRelease current = obs_source_get_settings(input->source);
		input->writeBackSettings(current);
	}

	obs_properties_t *props = obs_properties_create();

	// status: the instance's live status line, above the rest.
	if (data) {
		const status::SourceStatus::Shown shown = static_cast<LumaveyInput *>(data)->sourceStatus.shown();
		obs_property_t *line = obs_properties_add_text(props, "status", shown.text.c_str(), OBS_TEXT_INFO);
		obs_property_text_set_info_type(line, infoType(shown.severity));
		obs_property_text_set_info_word_wrap(line, true);
	}

	obs_properties_add_list(props, "setting_device_uuid", obs_module_text("OBSLumavey.Settings.Device"),
				OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	populateDeviceList(props, nullptr, data);

	// Clicked, a button hands its callback this source's data, as
	// get_properties has it.
	obs_properties_add_button2(props, "setting_refresh_devices",
				   obs_module_text("OBSLumavey.Settings.RefreshDevices"), populateDeviceList, data);
	obs_properties_add_button2(props, "setting_button_connect_to_device",
				   obs_module_text("OBSLumavey.Settings.Reconnect"), reconnectToDevice, data);

	obs_property_t *latency =
		obs_properties_add_list(props, "latency", obs_module_text("OBSLumavey.Settings.Latency"),
					OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
	obs_property_list_add_int(latency, obs_module_text("OBSLumavey.Settings.Latency.Normal"), 0);
	obs_property_list_add_int(latency, obs_module_text("OBSLumavey.Settings.Latency.Low"), 1);

	obs_properties_add_bool(props, "setting_disconnect_on_inactive",
				obs_module_text("OBSLumavey.Settings.DisconnectOnInactive"));
	return props;
}

void activate(void *data)
{
	auto *input = static_cast<LumaveyInput *>(data);
	blog(LOG_INFO, "[obs-lumavey-plugin] Activating");
	input->active.exchange(true);
	input->connectToSelectedDevice(false);
}

void deactivate(void *data)
{
	auto *input = static_cast<LumaveyInput *>(data);
	blog(LOG_INFO, "[obs-lumavey-plugin] Deactivating");
	input->active.exchange(false);
	input->connectToSelectedDevice(false);
}

void show(void *data)
{
	static_cast<LumaveyInput *>(data)->shown();
}

void hide(void *data)
{
	static_cast<LumaveyInput *>(data)->hidden();
}

// Where libobs lets a source write its settings: a device chosen
// automatically goes into the saved scene.
void save(void *data, obs_data_t *settings)
{
	static_cast<LumaveyInput *>(data)->writeBackSettings(settings);
}

} // namespace

bool populateDeviceList(obs_properties_t *props, obs_property_t *, void *data)
{
	obs_property_t *list = obs_properties_get(props, "setting_device_uuid");
	obs_property_list_clear(list);
	obs_property_list_add_string(list, obs_module_text("OBSLumavey.Device.None"), "null");
	// With no instance there is no device list: "None" only.
	if (data) {
		auto *input = static_cast<LumaveyInput *>(data);
		// status: a source with no device chosen yet (the empty default)
		// says so, rather than seeming to have "None"; devices that share
		// a name are told apart by the end of their UDID.
		if (input->sourceStatus.selection() == std::optional<std::string>(""))
			obs_property_list_add_string(list, obs_module_text("OBSLumavey.Device.Choose"), "");
		// Names are told apart among every device the source has seen,
		// attached or not. Values are the UDIDs as the settings keep them.
		const std::vector<DeviceListEntry> entries = input->copyDeviceList();
		const std::vector<status::DeviceEntry> known = input->sourceStatus.knownDevices();
		const status::LabelPatterns patterns = status::LabelPatterns::local();
		const std::vector<std::string> labels =
			status::deviceLabels(status::deviceEntries(entries), known, patterns);
		for (size_t i = 0; i < entries.size(); i++)
			obs_property_list_add_string(list, labels[i].c_str(),
						     udid_setting::fromUdid(entries[i].uuid).c_str());
		// The chosen device stays in the list while it is not attached:
		// without its item the properties would show, and on OK store,
		// the first item ("None") in its place.
		const std::optional<std::string> chosen = input->sourceStatus.selection();
		if (chosen && !chosen->empty() &&
		    std::none_of(entries.begin(), entries.end(),
				 [&](const DeviceListEntry &entry) { return entry.uuid == *chosen; })) {
			const std::optional<std::string> name = input->sourceStatus.knownName(*chosen);
			const status::DeviceEntry entry{*chosen, name.value_or(*chosen), name.has_value()};
			const std::string label = status::localText("OBSLumavey.Device.NotAttached",
								    {status::deviceName(entry, known, patterns)});
			obs_property_list_add_string(list, label.c_str(), udid_setting::fromUdid(*chosen).c_str());
		}
	}
	return true;
}

bool reconnectToDevice(obs_properties_t *, obs_property_t *, void *data)
{
	if (data)
		static_cast<LumaveyInput *>(data)->connectToSelectedDevice(true);
	return false;
}

// The callbacks not named are null, as designated initialisers leave them;
// GCC warns of each in C++ all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
obs_source_info makeSourceInfo()
{
	return obs_source_info{
		.id = "lumavey-source",
		.type = OBS_SOURCE_TYPE_INPUT,
		// Not duplicated: a copy of the source (Paste (Duplicate), Studio
		// Mode's duplicated sources) would open a second stream from the
		// same device, which a companion app that serves one stream at a
		// time answers by dropping the first. OBS makes a reference
		// instead, as it does for its own camera sources.
		.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE,
		.get_name = getName,
		.create = create,
		.destroy = destroy,
		.get_defaults = getDefaults,
		.get_properties = getProperties,
		.update = update,
		.activate = activate,
		.deactivate = deactivate,
		.show = show,
		.hide = hide,
		.save = save,
		.icon_type = OBS_ICON_TYPE_CAMERA,
	};
}
#pragma GCC diagnostic pop

void registerSource()
{
	obs_source_info info = makeSourceInfo();
	// The macro passes the size of the record in the headers we build
	// against, which must be those of the libobs we run in.
	obs_register_source(&info);
}

} // namespace lumavey_source
