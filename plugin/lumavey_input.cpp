// SPDX-License-Identifier: GPL-2.0-or-later
#include "lumavey_input.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

#include "portal/device_connection.hpp"
#include "status/shown_text.hpp"
#include "udid_setting.hpp"

namespace {

// Device-side TCP port on which the companion app streams.
constexpr int kAppPort = 2345;

// Packet types of the app's stream.
constexpr uint32_t kVideoPacket = 101;
constexpr uint32_t kAudioPacket = 102;

// How long teardown waits for a delivery in progress to let go of its
// controller. A delivery only copies one payload into a queue, and the
// receive threads have been joined by then.
constexpr auto kDeliveryDrainTimeout = std::chrono::seconds(5);

} // namespace

LumaveyInput::LumaveyInput(obs_source_t *source, obs_data_t *settings, std::function<void()> memoryReleased)
	: deviceManager(std::in_place),
	  source(source),
	  settings(settings),
	  memoryReleased(std::move(memoryReleased)),
	  automaticChoice(AutomaticChoice::create(source)),
	  sourceStatus(source)
{
	blog(LOG_INFO, "[obs-lumavey-plugin] Creating instance of plugin!");

	ffmpegVideoDecoder.source = source;
	// The decoders' output goes to the host through the source's seam.
	ffmpegVideoDecoder.outputFunction = [this](obs_source_t *target, const obs_source_frame2 *frame) {
		outputPicture(target, frame);
	};
	ffmpegVideoDecoder.start();
	ffmpegAudioDecoder.source = source;
	ffmpegAudioDecoder.outputFunction = [this](obs_source_t *target, const obs_source_audio *audio) {
		outputSound(target, audio);
	};
	ffmpegAudioDecoder.start();
	videoDecoder = &ffmpegVideoDecoder;

	active.exchange(true);
	disconnectOnInactive.exchange(obs_data_get_bool(settings, "setting_disconnect_on_inactive"));

	std::string uuid = udid_setting::toUdid(obs_data_get_string(settings, "setting_device_uuid"));
	// As if it had been selected before: the first step below changes it
	// only for "null", which it makes "no device".
	selectedDeviceUuid = uuid;
	previousDeviceUuid = uuid;
	blog(LOG_INFO, "[obs-lumavey-plugin] Loaded Settings");

	try {
		// status: its rounds on the worker, every tick period and soon
		// after a change (a newer request superseding one still pending).
		sourceStatus.setWaker([this] { steps.post([this] { sourceStatus.round(); }, StatusRound); });
		steps.every(sourceStatus.tickPeriod(), [this] { sourceStatus.round(); });
		// From here on the worker owns the selection and the controllers.
		steps.start();
		setSelectedDevice(uuid);

		// The callbacks hold a plain pointer: teardown ends the manager
		// before anything they reach goes away.
		deviceManager->onDevicesUpdated = [this](portal::DeviceMap devices) {
			deviceManagerDidUpdateDevices(std::move(devices));
		};
		deviceManager->onStateChanged = [this](portal::DeviceManager::State state) {
			deviceManagerDidChangeState(state);
		};
		deviceManager->onDeviceAdded = [this](std::shared_ptr<portal::Device> device) {
			deviceManagerDidAddDevice(std::move(device));
		};
		deviceManager->onDeviceRemoved = [this](std::shared_ptr<portal::Device> device) {
			deviceManagerDidRemoveDevice(std::move(device));
		};
		// status: usbmuxd reachable or not; through the worker, after the
		// device list of the same refresh.
		deviceManager->onUsbmuxdReachable = [this](bool reachable) {
			steps.post([this, reachable] { sourceStatus.setUsbmuxdReachable(reachable); });
		};
		// Returns at once: the first refresh runs on the polling thread, and
		// its notifications reach the worker as steps.
		deviceManager->start();
		// status: worded from the facts as they come in.
		sourceStatus.start();
	} catch (...) {
		teardown();
		throw;
	}
}

LumaveyInput::~LumaveyInput()
{
	stop();
	// Only now do the decoders go (the members, audio first), their workers
	// already joined.
}

void LumaveyInput::stop()
{
	teardown();
	// No packet reaches the decoders any more; each closes its queue and
	// joins its worker, so no output reaches the host afterwards.
	ffmpegAudioDecoder.stop();
	ffmpegVideoDecoder.stop();
}

void LumaveyInput::teardown()
{
	// Each of these returns at once: no device is waited for.
	// status: no status line or properties refresh once teardown begins.
	sourceStatus.stop();
	// Joins the polling and naming threads (or leaves one to a usbmuxd
	// request that nothing can cut short): no notification comes after this.
	deviceManager.reset();
	// The step in progress finishes; the pending ones are dropped. No step
	// clears the picture after this.
	steps.stop();
	endDeliveries();
}

void LumaveyInput::endDeliveries()
{
	// The worker is gone: the controllers are this thread's now.
	std::map<std::string, std::shared_ptr<Controller>> released;
	released.swap(controllers);

	// Disconnecting joins each connected channel's receive thread (woken at
	// once); releasing the controllers ends their threads.
	std::vector<std::weak_ptr<Controller>> watched;
	for (auto &[uuid, controller] : released) {
		if (!controller)
			continue;
		controller->disconnect();
		watched.push_back(controller);
	}
	released.clear();

	// A receive thread that is delivering a chunk right now holds its
	// controller (and with it the packet callback that points here) until
	// the chunk is through; wait for the last such reference to go.
	const auto deadline = std::chrono::steady_clock::now() + kDeliveryDrainTimeout;
	for (const auto &controller : watched) {
		while (!controller.expired()) {
			if (std::chrono::steady_clock::now() >= deadline) {
				const char *name = obs_source_get_name(source);
				blog(LOG_WARNING,
				     "[obs-lumavey-plugin] '%s': a connection controller is still in use at teardown",
				     name ? name : "");
				return;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
}

void LumaveyInput::setSelectedDevice(std::string uuid)
{
	postSelection(std::move(uuid), automaticChoice->mark());
}

void LumaveyInput::takeSelection(obs_data_t *from)
{
	// The mark before the reading: a choice written after it is not in what
	// is read.
	const uint64_t mark = automaticChoice->mark();
	std::string uuid = udid_setting::toUdid(obs_data_get_string(from, "setting_device_uuid"));
	// A device named in the settings: a choice not yet written is not
	// written over it, even if this selection is superseded before the
	// worker takes it.
	if (uuid != "null")
		automaticChoice->superseded();
	postSelection(std::move(uuid), mark);
}

void LumaveyInput::postSelection(std::string uuid, uint64_t mark)
{
	steps.post([this, uuid = std::move(uuid), mark]() mutable { applySettingsSelection(std::move(uuid), mark); },
		   Selection);
}

void LumaveyInput::connectToSelectedDevice(bool force)
{
	steps.post([this, force] { reconcile(force); });
}

void LumaveyInput::setDisconnectOnInactive(bool value)
{
	steps.post([this, value] {
		// A change takes effect at once: ticked while the source is not
		// active, the stream closes now, not at the next activation.
		if (disconnectOnInactive.exchange(value) != value)
			reconcile(false);
	});
}

void LumaveyInput::deviceManagerDidAddDevice(std::shared_ptr<portal::Device> device)
{
	steps.post([this, device = std::move(device)] { addController(device); });
}

void LumaveyInput::deviceManagerDidRemoveDevice(std::shared_ptr<portal::Device> device)
{
	steps.post([this, device = std::move(device)] { removeController(device); });
}

void LumaveyInput::deviceManagerDidUpdateDevices(portal::DeviceMap devices)
{
	steps.post([this, devices = std::move(devices)] { updateDevices(devices); });
}

void LumaveyInput::deviceManagerDidChangeState(portal::DeviceManager::State state)
{
	// Through the worker too, so that its lines keep their place among the
	// other notifications'.
	steps.post([state] {
		blog(LOG_INFO, "[obs-lumavey-plugin] deviceManagerDidChangeState %i", static_cast<int>(state));
		std::cout << "DeviceManager::didChangeState: " << static_cast<int>(state) << std::endl;
	});
}

void LumaveyInput::applySettingsSelection(std::string uuid, uint64_t mark)
{
	std::optional<std::string> standing;
	if (uuid == "null")
		standing = automaticChoice->standingChoice(mark);
	if (standing) {
		// Read before the device chosen automatically was in the
		// settings, which still said the "None" it was chosen from: the
		// choice stands.
		uuid = std::move(*standing);
	} else {
		// The settings say what to show; an earlier automatic choice is
		// not written over them.
		automaticChoice->superseded();
	}
	selectDevice(std::move(uuid));
}

void LumaveyInput::selectDevice(std::string uuid)
{
	if (uuid == "null")
		selectedDeviceUuid.reset();
	else
		selectedDeviceUuid = std::move(uuid);
	sourceStatus.setSelection(selectedDeviceUuid); // status
	reconcile(false);
}

void LumaveyInput::reconcile(bool force)
{
	blog(LOG_DEBUG, "[obs-lumavey-plugin] Connecting to device: %s",
	     selectedDeviceUuid ? status::shownUdid(*selectedDeviceUuid).c_str() : "none");

	// Two empty values are equal, an empty and a set one differ. A change is
	// acted on once: from here on the controllers follow this selection.
	const bool changed = previousDeviceUuid != selectedDeviceUuid;
	previousDeviceUuid = selectedDeviceUuid;

	if (!selectedDeviceUuid) {
		disconnectAll();
		return;
	}
	if (changed || force)
		disconnectAll();

	const bool allowed = !disconnectOnInactive.load() || active.load();
	sourceStatus.setConnectionAllowed(allowed); // status

	auto entry = controllers.find(*selectedDeviceUuid);
	if (entry == controllers.end() || !entry->second)
		return;
	if (allowed) {
		blog(LOG_DEBUG, "[obs-lumavey-plugin] Starting connection controller");
		entry->second->start();
	} else {
		entry->second->disconnect();
	}
}

void LumaveyInput::disconnectAll()
{
	for (auto &[uuid, controller] : controllers) {
		if (controller)
			controller->disconnect();
	}
	videoDecoder->flush();
	{
		// No picture of the old stream is output after the flush.
		std::lock_guard lock(textureMutex);
		textureStale = true;
		picturesAtClear = sourceStatus.outputs().videoFrames();
		// Not shown: the new pictures wait until it is (see picturesHeld).
		picturesHeld.store(!showing);
	}
	obs_source_output_video(source, nullptr);
}

void LumaveyInput::shown()
{
	// Pictures that reached libobs since the clear were not drawn: the
	// picture stays cleared until the next one, rather than showing the
	// texture from before the clear. Runs on libobs's graphics thread before
	// it draws the source, or one frame after when the source was put on a
	// view between libobs's tick and its render; the pictures held while the
	// source was hidden leave that frame nothing to draw.
	bool clear = false;
	{
		std::lock_guard lock(textureMutex);
		showing = true;
		clear = textureStale;
		picturesAtClear = sourceStatus.outputs().videoFrames();
	}
	if (clear)
		obs_source_output_video(source, nullptr);
	picturesHeld.store(false);
	sourceStatus.setShowing(true); // status
}

void LumaveyInput::hidden()
{
	{
		// A picture output while shown has been drawn into the texture.
		std::lock_guard lock(textureMutex);
		showing = false;
		if (textureStale && sourceStatus.outputs().videoFrames() > picturesAtClear)
			textureStale = false;
		// Still stale: a picture reaching libobs now would make the old texture
		// drawable, and libobs can draw a source one frame before it calls its
		// show. The pictures wait until the source is shown.
		picturesHeld.store(textureStale);
	}
	sourceStatus.setShowing(false); // status
}

void LumaveyInput::outputPicture(obs_source_t *target, const obs_source_frame2 *frame)
{
	// status: every picture is noted, held or not; the clear (a null
	// frame) is never held.
	if (frame) {
		sourceStatus.outputs().noteVideo(*frame);
		if (picturesHeld.load())
			return;
	}
	obs_source_output_video2(target, frame);
}

void LumaveyInput::outputSound(obs_source_t *target, const obs_source_audio *audio)
{
	if (audio)
		sourceStatus.outputs().noteAudio(*audio);
	obs_source_output_audio(target, audio);
}

void LumaveyInput::addController(const std::shared_ptr<portal::Device> &device)
{
	// The UDID as the device sent it could start a line of its own.
	std::cout << "Did Add device " << status::shownUdid(device->udid()) << std::endl;

	auto connection = std::make_shared<portal::DeviceConnection>(device, kAppPort);
	auto controller = std::make_shared<Controller>(connection);
	// Not started here: the connection step decides whether it runs.
	controller->onDataPacket = [this](portal::SimpleDataPacketProtocol::DataPacket packet) {
		routePacket(std::move(packet));
	};
	// status: the connection's states and a stream out of step. The
	// controller holds the connection for as long as it calls these.
	const std::string udid = device->udid();
	const portal::DeviceConnection *watched = connection.get();
	controller->onConnectionStateChanged = [this, udid, watched](portal::DeviceConnection::State state) {
		sourceStatus.connectionChanged(udid, state, watched->getLastConnectResult());
		// A stream that ended leaves its receive thread's and its
		// decoders' buffers behind; a connect that failed, next to none.
		// Told from the worker: this runs on threads the controller may
		// let go of, and the trimmer lives until the module's end.
		if ((state == portal::DeviceConnection::Errored || state == portal::DeviceConnection::Disconnected) &&
		    memoryReleased)
			steps.post([this] { memoryReleased(); });
	};
	controller->onStreamOutOfStep = [this, udid] {
		sourceStatus.streamOutOfStep(udid);
	};
	controllers[device->udid()] = std::move(controller);
}

void LumaveyInput::removeController(const std::shared_ptr<portal::Device> &device)
{
	std::cout << "Did Remove device " << status::shownUdid(device->udid()) << std::endl;
	sourceStatus.deviceRemoved(device->udid()); // status

	auto &entry = controllers[device->udid()];
	std::shared_ptr<Controller> controller = entry;
	if (controller) {
		controller->disconnect();
		// The entry stays, empty; the selection and the picture stay too.
		entry.reset();
	}
}

void LumaveyInput::updateDevices(const portal::DeviceMap &devices)
{
	blog(LOG_INFO, "[obs-lumavey-plugin] Updated device list");

	std::vector<DeviceListEntry> list = makeDeviceList(devices);
	{
		std::lock_guard lock(listMutex);
		deviceList = list;
	}
	sourceStatus.setDevices(status::deviceEntries(list)); // status

	if (list.size() != 1) {
		reconcile(false);
		return;
	}

	// Exactly one device: choose it when nothing is chosen, or connect it
	// again when it is the chosen one and not connected. A listed device
	// without a controller counts as not connected.
	const std::string uuid = list.front().uuid;
	const bool selected = selectedDeviceUuid.has_value();
	auto entry = controllers.find(uuid);
	const bool connected = entry != controllers.end() && entry->second &&
			       entry->second->connection->getState() == portal::DeviceConnection::Connected;
	if (!selected) {
		selectDevice(uuid);
		// Into the settings on OBS's UI thread (or at the next save or
		// properties request, if sooner): libobs reads them on its own
		// threads. From then on a "None" in them is someone's choice.
		automaticChoice->chosen(uuid);
	} else if (uuid == *selectedDeviceUuid && !connected) {
		// Chosen already, in the settings or on its way there.
		selectDevice(uuid);
	}
}

void LumaveyInput::routePacket(portal::SimpleDataPacketProtocol::DataPacket packet)
{
	// Runs on a receive thread: no lock of this object, no decoding here.
	// The payload moves into the decoder's queue; the packet keeps nothing.
	// Its bytes have just arrived: the stream's timestamps follow that time.
	const uint64_t receivedNs = os_gettime_ns();
	// The status wants the time of the last packet to a millisecond, not
	// every packet's (a device may send a hundred thousand a second).
	if (receivedNs - statusNotedNs.load(std::memory_order_relaxed) >= kStatusNotePeriodNs) {
		statusNotedNs.store(receivedNs, std::memory_order_relaxed);
		sourceStatus.notePacket();
	}
	try {
		switch (packet.type) {
		case kVideoPacket:
			videoDecoder->input(std::move(packet.data), static_cast<int>(packet.type),
					    static_cast<int>(packet.tag), receivedNs);
			break;
		case kAudioPacket:
			ffmpegAudioDecoder.input(std::move(packet.data), static_cast<int>(packet.type),
						 static_cast<int>(packet.tag), receivedNs);
			break;
		default:
			break;
		}
	} catch (const std::exception &) {
		blog(LOG_INFO, "[obs-lumavey-plugin] Exception caught...");
	}
}

std::vector<DeviceListEntry> LumaveyInput::makeDeviceList(const portal::DeviceMap &devices)
{
	std::vector<DeviceListEntry> list;
	list.reserve(devices.size());
	for (const auto &[uuid, device] : devices) {
		const std::optional<std::string> name = device->name();
		list.push_back({device->udid(), name.value_or(device->udid()), name.has_value()});
	}
	return list;
}

std::vector<DeviceListEntry> LumaveyInput::copyDeviceList() const
{
	std::lock_guard lock(listMutex);
	return deviceList;
}

void LumaveyInput::writeBackSettings(obs_data_t *target)
{
	automaticChoice->write(target);
}
