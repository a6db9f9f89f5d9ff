// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <functional>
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
#include "automatic_choice.hpp"
#include "portal/simple_data_packet_protocol.hpp"
#include "status/source_status.hpp"
#include "steps/step_queue.hpp"

// One row of the device list that the properties show.
struct DeviceListEntry {
	std::string uuid;  // the device's UDID: the value of the list item
	std::string name;  // the device's name, or its UDID when it has none: the label
	bool named = true; // whether the device has a name
};

// The object behind one instance of the camera source. It owns a device
// manager that reports the attached iOS devices, makes one connection
// controller per reported device, lets at most the selected device's
// controller run, and routes that device's packets to its two decoders, which
// output to the host source.
//
// It never makes the host wait for a device. The host's callbacks and the
// device notifications only post a step to the source's own worker (steps)
// and return; the worker applies the steps in the order they were asked for,
// a newer selection superseding one still pending. Only the worker touches the
// selection and the controllers, starts and disconnects controllers, flushes
// the video decoder and clears the picture. The device list is kept under
// listMutex for the host's threads; a device chosen automatically goes into
// the settings through automaticChoice.
//
// Threads: construction, destruction and the callbacks run on host threads;
// the device notifications on the device manager's polling thread; the steps
// on the worker; routePacket on a receive thread, taking no lock of this
// object.
class LumaveyInput : public portal::DeviceManager::Delegate, public std::enable_shared_from_this<LumaveyInput> {
public:
	using Controller = DeviceApplicationConnectionController;

	// source: the host source this instance belongs to, not owned; it
	// outlives the instance. settings: the settings given at creation, not
	// owned and not referenced. memoryReleased: called on the instance's
	// worker, which must not wait in it, when a stream has ended and its
	// buffers are going; may be empty.
	LumaveyInput(obs_source_t *source, obs_data_t *settings, std::function<void()> memoryReleased = {});
	// stop(), then frees the rest (the decoders' codecs).
	~LumaveyInput() override;
	// Ends the device notifications, the steps and every controller's
	// packet delivery first, then stops the decoders' workers: once it
	// returns, nothing of this instance runs or outputs to the host any more.
	// Waits for no device. What is left to free touches nothing of the
	// host's.
	void stop();
	LumaveyInput(const LumaveyInput &) = delete;
	LumaveyInput &operator=(const LumaveyInput &) = delete;

	// Each posts its step and returns.
	void deviceManagerDidUpdateDevices(portal::DeviceMap devices) override;
	void deviceManagerDidAddDevice(std::shared_ptr<portal::Device> device) override;
	void deviceManagerDidRemoveDevice(std::shared_ptr<portal::Device> device) override;
	void deviceManagerDidChangeState(portal::DeviceManager::State state) override;

	// Takes the selection of the settings; "null" means no device. Posted,
	// superseding a selection still pending.
	void setSelectedDevice(std::string uuid);
	// The same with the selection read from settings (the update callback's):
	// a "None" read before a device chosen automatically was written into
	// them is stale and keeps that device; any other "None" deselects.
	void takeSelection(obs_data_t *settings);
	// Brings the controllers in line with the selection and the activity
	// policy. Posted.
	void connectToSelectedDevice(bool force);
	// Stores the disconnect-on-inactive setting. Posted, so that a selection
	// posted before it is applied with the value before it, as update does;
	// a changed value then brings the connection in line at once.
	void setDisconnectOnInactive(bool value);
	// The body of every controller's packet callback.
	void routePacket(portal::SimpleDataPacketProtocol::DataPacket packet);

	static std::vector<DeviceListEntry> makeDeviceList(const portal::DeviceMap &devices);

	// A copy of deviceList, for the properties.
	std::vector<DeviceListEntry> copyDeviceList() const;
	// Writes a device chosen automatically, and not yet written, into
	// settings. On a host thread where libobs lets a source write its
	// settings (the save and properties callbacks), never on the worker.
	// The choice is also queued to OBS's UI thread when it is made.
	void writeBackSettings(obs_data_t *settings);

private:
	enum StepKind {
		Selection = 1,
		StatusRound = 2,
	};

	// The worker's side of the operations above, as the camera source's
	// rules describe them.
	void postSelection(std::string uuid, uint64_t mark);
	void applySettingsSelection(std::string uuid, uint64_t mark);
	void selectDevice(std::string uuid);
	void reconcile(bool force);
	void disconnectAll();
	void addController(const std::shared_ptr<portal::Device> &device);
	void removeController(const std::shared_ptr<portal::Device> &device);
	void updateDevices(const portal::DeviceMap &devices);

	void teardown();
	void endDeliveries();

	// Guarded by listMutex.
	std::vector<DeviceListEntry> deviceList; // ascending UDID

	// libobs refreshes its texture of the source only while drawing it: after
	// a clear, until a picture is drawn, the texture still holds the picture
	// from before the clear, and a picture that reaches libobs while the
	// source is hidden makes that one drawable again. Guarded by
	// textureMutex (held only to read or set these).
	std::mutex textureMutex;
	// Cleared, and no picture output while shown since.
	bool textureStale = false;
	// Pictures output (the tap's count) at the clear or the show after it.
	uint64_t picturesAtClear = 0;
	// Between libobs's show and hide of the source. While it is not shown
	// and the texture is stale, the output seam holds the source's pictures
	// back from libobs (picturesHeld), so that only a clear texture can be
	// drawn.
	bool showing = false;
	// Set under textureMutex, read by the video decoder's worker for each
	// picture. Outlives the decoders (declared before them).
	std::atomic<bool> picturesHeld{false};
	// When routePacket last told the status of a packet (host clock, ns).
	static constexpr uint64_t kStatusNotePeriodNs = 1'000'000;
	std::atomic<uint64_t> statusNotedNs{0};

	// The worker's only.
	std::optional<std::string> selectedDeviceUuid;
	// The selection that the controllers were last brought in line with.
	std::optional<std::string> previousDeviceUuid;
	// One entry per device ever added; a removed device's entry stays with
	// an empty pointer.
	std::map<std::string, std::shared_ptr<Controller>> controllers;

	// Owned by value; held in an optional so that teardown can end it, and
	// with it every notification, before anything else goes.
	std::optional<portal::DeviceManager> deviceManager;

public:
	obs_source_t *const source;

private:
	obs_data_t *const settings;
	const std::function<void()> memoryReleased;
	// The device chosen automatically, on its way into the settings.
	const std::shared_ptr<AutomaticChoice> automaticChoice;

public:
	std::atomic<bool> active{false};
	std::atomic<bool> disconnectOnInactive{false};

	// The source has just been shown or hidden (libobs's graphics thread,
	// before it draws the source). Return at once.
	void shown();
	void hidden();

	// status: what the source is doing, for the properties and the log. Fed
	// by the hooks marked "status:" (none of them waits); its rounds run on
	// the worker, and are stopped first in the destructor. Declared before
	// the decoders, so that the tap their output seam notes in outlives them.
	status::SourceStatus sourceStatus;

private:
	// The decoders' output seam: notes each output for the status, then
	// passes it on to libobs unless pictures are held. On the decoders'
	// workers.
	void outputPicture(obs_source_t *target, const obs_source_frame2 *frame);
	void outputSound(obs_source_t *target, const obs_source_audio *audio);

	// Points at ffmpegVideoDecoder; set once, before any packet can come.
	VideoDecoder *videoDecoder = nullptr;
	FFMpegVideoDecoder ffmpegVideoDecoder;
	FFMpegAudioDecoder ffmpegAudioDecoder;

	mutable std::mutex listMutex;
	StepQueue steps;
};
