// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "portal/device.hpp"
#include "portal/device_connection.hpp"
#include "portal/simple_data_packet_protocol.hpp"

// Keeps one device connection to the companion app up for as long as its owner
// wants it, and turns the bytes that arrive on it into packets for the owner.
//
// Its own thread looks at the connection's state once a second and connects
// again while the connection is down or has failed and reconnecting is
// allowed. When a connection that was receiving ends (the device closed the
// stream, the channel failed), the thread is woken to reconnect at once (a
// stream that keeps breaking within a second: at most once a second);
// attempts that fail keep the once-a-second rhythm. A
// stream that goes out of step is closed by that thread's next cycle and
// connected again.
//
// Always created with make_shared: start hands the connection a (weak)
// reference to the controller. Threads:
// - the owner's threads call start, disconnect and release the controller;
// - the controller's thread runs connectionLoop and, inside connect, the
//   connection's state notifications;
// - the channel's receive thread runs deviceConnectionDidReceiveData and with
//   it onDataPacket, under the channel's lock: the callback must not wait for
//   a thread that is disconnecting this controller.
class DeviceApplicationConnectionController
	: public portal::DeviceConnection::Delegate,
	  public std::enable_shared_from_this<DeviceApplicationConnectionController> {
public:
	explicit DeviceApplicationConnectionController(std::shared_ptr<portal::DeviceConnection> connection);
	// Ends the loop and joins its thread (a connect in progress gives up at
	// once); does not disconnect the connection. Writes its console line.
	// When the last reference goes on the controller's own thread (a state
	// notification during connect holds one), the thread is let go instead
	// and ends by itself once that connect has returned.
	~DeviceApplicationConnectionController() override;
	DeviceApplicationConnectionController(const DeviceApplicationConnectionController &) = delete;
	DeviceApplicationConnectionController &operator=(const DeviceApplicationConnectionController &) = delete;

	// Allows connecting and installs the controller as the connection's
	// delegate. The first call starts the thread, whose first cycle runs at
	// once; later calls wake it. The owner serialises its calls with those
	// of disconnect.
	void start();
	// Stops reconnecting, cuts a connect in progress short, closes the
	// connection (a receive in progress is woken) and drops any
	// half-received packet. Waits for no device. Once it returns, no packet
	// of that connection reaches onDataPacket.
	void disconnect();

	void deviceConnectionDidChangeState(std::shared_ptr<portal::DeviceConnection> connection,
					    portal::DeviceConnection::State state) override;
	void deviceConnectionDidReceiveData(std::shared_ptr<portal::DeviceConnection> connection,
					    std::vector<uint8_t> data) override;

	// Receives every complete packet, on the receive thread. Assigned by the
	// owner before start; empty drops packets.
	std::function<void(portal::SimpleDataPacketProtocol::DataPacket)> onDataPacket;
	// For whoever reports on the connection; assigned by the owner before
	// start, may stay empty. Each state the connection takes while the
	// controller is its delegate, on the thread that changed it (the
	// controller's, a receive thread, or the one disconnecting).
	std::function<void(portal::DeviceConnection::State)> onConnectionStateChanged;
	// The framing found the stream out of step (once per stream), on the
	// receive thread; the controller reconnects by itself.
	std::function<void()> onStreamOutOfStep;

private:
	void connectionLoop();
	// One cycle's work, called with mutex held. False when the controller was
	// released on this thread during a call into the connection: its members
	// are gone and the caller must return at once.
	bool actOnConnectionState();
	// Drops a half-received packet and the broken condition, so that the next
	// bytes are read from a packet boundary.
	void resetFraming();

	// Ends the loop's wait between cycles at once.
	void wake();
	// Set by the connection's notifications: wasConnected while a connection
	// is receiving (since connectedSince); when one that was receiving ends
	// the loop is woken. The times are steady clock counts;
	// lastImmediateReconnect paces the immediate reconnects.
	std::atomic<bool> wasConnected{false};
	std::atomic<int64_t> connectedSince{0};
	std::atomic<int64_t> lastImmediateReconnect{0};

	std::atomic<bool> shouldConnect{true};
	std::atomic<bool> shouldStop{false};
	std::atomic<bool> isRunning{false};
	// The loop waits between cycles on condition with wakeMutex, never with
	// mutex held: a wake-up (start, the destructor) never waits for a cycle.
	std::condition_variable condition;
	std::mutex wakeMutex;
	bool wakeRequested = false; // guarded by wakeMutex
	// Held by the loop over each cycle's state check and connect, and by
	// disconnect, so that connect and disconnect never overlap (disconnect
	// cancels the connect first, so it is never held for long).
	std::mutex mutex;
	std::thread thread;

	// Guards protocol and streamBroken: processData on the receive thread
	// against reset on the disconnecting thread.
	std::mutex protocolMutex;
	std::unique_ptr<portal::SimpleDataPacketProtocol> protocol;
	// Set on the receive thread when the framing finds the stream out of
	// step; the loop's next cycle closes the connection and connects again.
	std::atomic<bool> streamBroken{false};

	// Held for the controller's lifetime; the controller itself does not use it.
	std::shared_ptr<portal::Device> device;

public:
	// The connection that the controller drives; the owner reads its state
	// through it. Declared last, so it is released first.
	const std::shared_ptr<portal::DeviceConnection> connection;
};
