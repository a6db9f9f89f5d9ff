#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <obs.h>

#include "controller/device_application_connection_controller.hpp"
#include "decoding/ffmpeg_audio_decoder.hpp"
#include "decoding/ffmpeg_video_decoder.hpp"
#include "decoding/video_decoder.hpp"
#include "portal/device.hpp"
#include "portal/device_manager.hpp"
#include "portal/simple_data_packet_protocol.hpp"
#include "status/source_status.hpp"

// One row of the device list that the properties show.
struct DeviceListEntry {
	std::string uuid; // the device's UDID: the value of the list item
	std::string name; // the device's name, or its UDID when it has none: the label
};

// The object behind one instance of the camera source. It owns a device
// manager that reports the attached iOS devices, makes one connection
// controller per reported device, lets at most the selected device's
// controller run, and routes that device's packets to its two decoders, which
// output to the host source.
//
// Threads: the constructor, the destructor and the host callbacks run on host
// threads; the four device notifications run on the device manager's threads
// (the constructing thread during start, then the polling thread, with the
// manager's mutex held); routePacket runs on a receive thread and takes no
// lock of this object. The selection, the device list and the controller map
// are guarded by `mutex`, which is never held while waiting for the device
// manager and never taken on a receive thread.
class LumaveyInput : public portal::DeviceManager::Delegate, public std::enable_shared_from_this<LumaveyInput> {
public:
	using Controller = DeviceApplicationConnectionController;

	// source: the host source this instance belongs to, not owned; it
	// outlives the instance. settings: the settings given at creation, not
	// owned and not referenced; written by the automatic selection.
	LumaveyInput(obs_source_t *source, obs_data_t *settings);
	// Ends the device notifications and every controller's packet delivery
	// first, then stops the decoders: once it returns, nothing of this
	// instance runs or outputs to the host any more.
	~LumaveyInput() override;
	LumaveyInput(const LumaveyInput &) = delete;
	LumaveyInput &operator=(const LumaveyInput &) = delete;

	void deviceManagerDidUpdateDevices(portal::DeviceMap devices) override;
	void deviceManagerDidAddDevice(std::shared_ptr<portal::Device> device) override;
	void deviceManagerDidRemoveDevice(std::shared_ptr<portal::Device> device) override;
	void deviceManagerDidChangeState(portal::DeviceManager::State state) override;

	// Takes a new selection; "null" means no device.
	void setSelectedDevice(std::string uuid);
	// Brings the controllers in line with the selection and the activity
	// policy. May block (joins a receive thread, waits for a decode step):
	// never called on a receive thread.
	void connectToSelectedDevice(bool force);
	// The body of every controller's packet callback.
	void routePacket(portal::SimpleDataPacketProtocol::DataPacket packet);

	static std::vector<DeviceListEntry> makeDeviceList(const portal::DeviceMap &devices);

	// A copy of deviceList, for the properties.
	std::vector<DeviceListEntry> copyDeviceList() const;

private:
	void setSelectedDeviceLocked(std::string uuid);
	void connectToSelectedDeviceLocked(bool force);
	void disconnectAllLocked();
	void endDeliveries();

	// The next four are guarded by mutex.
	std::vector<DeviceListEntry> deviceList; // ascending UDID
	std::optional<std::string> selectedDeviceUuid;
	std::optional<std::string> previousDeviceUuid;
	// One entry per device ever added; a removed device's entry stays with
	// an empty pointer.
	std::map<std::string, std::shared_ptr<Controller>> controllers;

	// Owned by value; held in an optional so that the destructor can end it,
	// and with it every notification, before anything else goes.
	std::optional<portal::DeviceManager> deviceManager;

public:
	obs_source_t *const source;

private:
	obs_data_t *const settings;

public:
	std::atomic<bool> active{false};
	std::atomic<bool> disconnectOnInactive{false};

	// status: what the source is doing, for the properties and the log. Fed
	// by the hooks marked "status:" (none of them waits); its thread is
	// stopped first in the destructor. Declared before the decoders, so that
	// their output seam, which passes its tap, outlives them.
	status::SourceStatus sourceStatus;

private:
	// Points at ffmpegVideoDecoder; set once, before any packet can come.
	VideoDecoder *videoDecoder = nullptr;
	FFMpegVideoDecoder ffmpegVideoDecoder;
	FFMpegAudioDecoder ffmpegAudioDecoder;

	mutable std::mutex mutex;
};
