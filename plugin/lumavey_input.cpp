#include "lumavey_input.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

#include "portal/device_connection.hpp"

namespace {

// Device-side TCP port on which the companion app streams.
constexpr int kAppPort = 2345;

// Packet types of the app's stream.
constexpr uint32_t kVideoPacket = 101;
constexpr uint32_t kAudioPacket = 102;

// How long the destructor waits for a delivery in progress to let go of its
// controller. A delivery only copies one payload into a queue.
constexpr auto kDeliveryDrainTimeout = std::chrono::seconds(5);

} // namespace

LumaveyInput::LumaveyInput(obs_source_t *source, obs_data_t *settings)
	: deviceManager(std::in_place), source(source), settings(settings)
{
	blog(LOG_INFO, "[obs-lumavey-plugin] Creating instance of plugin!");

	ffmpegVideoDecoder.source = source;
	ffmpegVideoDecoder.start();
	ffmpegAudioDecoder.source = source;
	ffmpegAudioDecoder.start();
	videoDecoder = &ffmpegVideoDecoder;

	active.exchange(true);
	disconnectOnInactive.exchange(obs_data_get_bool(settings, "setting_disconnect_on_inactive"));

	std::string uuid = obs_data_get_string(settings, "setting_device_uuid");
	{
		std::lock_guard lock(mutex);
		selectedDeviceUuid = uuid;
	}
	blog(LOG_INFO, "[obs-lumavey-plugin] Loaded Settings");
	setSelectedDevice(uuid);

	// The callbacks hold a plain pointer: the destructor ends the manager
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
	// The first refresh runs here, on this thread, so the devices already
	// attached are known before the constructor returns.
	deviceManager->start();
}

LumaveyInput::~LumaveyInput()
{
	// Joins the polling thread: no device notification comes after this.
	// Our mutex must not be held here, a refresh in progress may wait for it.
	deviceManager.reset();
	endDeliveries();
	// Only now do the decoders go (the members, audio first): each closes its
	// queue and joins its worker, so no output reaches the host afterwards.
}

void LumaveyInput::endDeliveries()
{
	std::map<std::string, std::shared_ptr<Controller>> released;
	{
		std::lock_guard lock(mutex);
		released.swap(controllers);
	}

	// Disconnecting joins each connected channel's receive thread; releasing
	// the controllers ends their threads and their connections' channels.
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
				blog(LOG_WARNING,
				     "[obs-lumavey-plugin] A connection controller is still in use at teardown");
				return;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
}

void LumaveyInput::setSelectedDevice(std::string uuid)
{
	std::lock_guard lock(mutex);
	setSelectedDeviceLocked(std::move(uuid));
}

void LumaveyInput::setSelectedDeviceLocked(std::string uuid)
{
	previousDeviceUuid = selectedDeviceUuid;
	if (uuid == "null")
		selectedDeviceUuid.reset();
	else
		selectedDeviceUuid = std::move(uuid);
	connectToSelectedDeviceLocked(false);
}

void LumaveyInput::connectToSelectedDevice(bool force)
{
	std::lock_guard lock(mutex);
	connectToSelectedDeviceLocked(force);
}

void LumaveyInput::connectToSelectedDeviceLocked(bool force)
{
	blog(LOG_DEBUG, "[obs-lumavey-plugin] Connecting to device: %s",
	     selectedDeviceUuid ? selectedDeviceUuid->c_str() : "none");

	// Two empty values are equal, an empty and a set one differ.
	const bool changed = previousDeviceUuid != selectedDeviceUuid;

	if (!selectedDeviceUuid) {
		disconnectAllLocked();
		return;
	}
	if (changed || force)
		disconnectAllLocked();

	const bool allowed = !disconnectOnInactive.load() || active.load();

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

void LumaveyInput::disconnectAllLocked()
{
	for (auto &[uuid, controller] : controllers) {
		if (controller)
			controller->disconnect();
	}
	videoDecoder->flush();
	obs_source_output_video(source, nullptr);
}

void LumaveyInput::deviceManagerDidAddDevice(std::shared_ptr<portal::Device> device)
{
	std::cout << "Did Add device " << device->udid() << std::endl;

	auto connection = std::make_shared<portal::DeviceConnection>(device, kAppPort);
	auto controller = std::make_shared<Controller>(connection);
	// Not started here: the connection step decides whether it runs.
	controller->onDataPacket = [this](portal::SimpleDataPacketProtocol::DataPacket packet) {
		routePacket(std::move(packet));
	};

	std::lock_guard lock(mutex);
	controllers[device->udid()] = std::move(controller);
}

void LumaveyInput::deviceManagerDidRemoveDevice(std::shared_ptr<portal::Device> device)
{
	std::cout << "Did Remove device " << device->udid() << std::endl;

	std::lock_guard lock(mutex);
	auto &entry = controllers[device->udid()];
	std::shared_ptr<Controller> controller = entry;
	if (controller) {
		controller->disconnect();
		// The entry stays, empty; the selection and the picture stay too.
		entry.reset();
	}
}

void LumaveyInput::deviceManagerDidUpdateDevices(portal::DeviceMap devices)
{
	blog(LOG_INFO, "[obs-lumavey-plugin] Updated device list");

	std::lock_guard lock(mutex);
	deviceList = makeDeviceList(devices);

	if (deviceList.size() != 1) {
		connectToSelectedDeviceLocked(false);
		return;
	}

	// Exactly one device: choose it when nothing is chosen, or connect it
	// again when it is the chosen one and not connected. A listed device
	// without a controller counts as not connected.
	const std::string uuid = deviceList.front().uuid;
	const bool selected = selectedDeviceUuid.has_value();
	auto entry = controllers.find(uuid);
	const bool connected = entry != controllers.end() && entry->second &&
			       entry->second->connection->getState() == portal::DeviceConnection::Connected;
	if (!selected || (uuid == *selectedDeviceUuid && !connected)) {
		setSelectedDeviceLocked(uuid);
		obs_data_set_string(settings, "setting_device_uuid", uuid.c_str());
	}
}

void LumaveyInput::deviceManagerDidChangeState(portal::DeviceManager::State state)
{
	blog(LOG_INFO, "[obs-lumavey-plugin] deviceManagerDidChangeState %i", static_cast<int>(state));
	std::cout << "DeviceManager::didChangeState: " << static_cast<int>(state) << std::endl;
}

void LumaveyInput::routePacket(portal::SimpleDataPacketProtocol::DataPacket packet)
{
	// Runs on a receive thread: no lock of this object, no decoding here.
	// The payload moves into the decoder's queue; the packet keeps nothing.
	// Its bytes have just arrived: the stream's timestamps follow that time.
	const uint64_t receivedNs = os_gettime_ns();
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
	for (const auto &[uuid, device] : devices)
		list.push_back({device->udid(), device->name.value_or(device->udid())});
	return list;
}

std::vector<DeviceListEntry> LumaveyInput::copyDeviceList() const
{
	std::lock_guard lock(mutex);
	return deviceList;
}
