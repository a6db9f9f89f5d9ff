// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/device_application_connection_controller.hpp"
#include "threads/thread_name.hpp"

#include <chrono>
#include <cstdio>

#include <util/base.h>

namespace {

// Set by a controller's destructor when it runs on that controller's own
// thread. Such a thread runs nothing but that one controller's loop, so one
// flag per thread is enough; the loop reads it after every call into the
// connection, the only calls during which that release can happen.
thread_local bool releasedOnOwnThread = false;

} // namespace

DeviceApplicationConnectionController::DeviceApplicationConnectionController(
	std::shared_ptr<portal::DeviceConnection> connection_)
	: protocol(std::make_unique<portal::SimpleDataPacketProtocol>()),
	  device(connection_->device),
	  connection(std::move(connection_))
{
}

DeviceApplicationConnectionController::~DeviceApplicationConnectionController()
{
	shouldConnect = false;
	printf("DeviceApplicationConnectionController::~DeviceApplicationConnectionController()\n");
	fflush(stdout);

	shouldStop = true;
	// A connect in progress gives up at once; the connection is not used again.
	connection->cancelConnect();
	wake();
	if (thread.joinable()) {
		if (thread.get_id() == std::this_thread::get_id()) {
			// The last reference went inside a call into the connection that
			// the loop made with mutex held (a state notification during
			// connect holds a strong reference). The thread cannot join
			// itself: it is let go, and returns without touching this object
			// again. mutex is unlocked here because it is about to be freed.
			releasedOnOwnThread = true;
			mutex.unlock();
			thread.detach();
		} else {
			// A cycle in progress, with its connect, finishes first.
			thread.join();
		}
		isRunning = false;
	}
}

void DeviceApplicationConnectionController::start()
{
	shouldConnect = true;
	connection->allowConnect();
	connection->setDelegate(shared_from_this());
	if (isRunning) {
		// A waiting loop runs its next cycle now; a busy one right after.
		wake();
		return;
	}
	thread = std::thread([this] {
		threads::nameCurrentThread("lumavey-control");
		connectionLoop();
	});
	isRunning = true;
}

void DeviceApplicationConnectionController::disconnect()
{
	shouldConnect = false;
	// A cycle's connect in progress gives up at once (its waits end), so
	// taking the lock that it holds costs no waiting and connect and
	// disconnect never overlap. The connection then closes its channel and
	// joins the receive thread, so no packet follows once this returns.
	connection->cancelConnect();
	std::lock_guard<std::mutex> lock(mutex);
	connection->disconnect();
	resetFraming();
}

void DeviceApplicationConnectionController::resetFraming()
{
	std::lock_guard<std::mutex> protocolLock(protocolMutex);
	protocol->reset();
	streamBroken = false;
}

void DeviceApplicationConnectionController::connectionLoop()
{
	for (;;) {
		if (shouldStop) {
			isRunning = false;
			return;
		}
		{
			std::unique_lock<std::mutex> lock(mutex);
			if (!actOnConnectionState()) {
				// The destructor ran on this thread and has unlocked mutex;
				// nothing of the controller may be touched any more.
				lock.release();
				return;
			}
		}
		// Taken after connect has returned: an unreachable device gets one
		// attempt per second plus the length of the attempt. A wake-up asked
		// for during the cycle is not lost: it ends this wait at once.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
		std::unique_lock<std::mutex> wakeLock(wakeMutex);
		condition.wait_until(wakeLock, deadline, [this] { return shouldStop || wakeRequested; });
		wakeRequested = false;
	}
}

void DeviceApplicationConnectionController::wake()
{
	{
		std::lock_guard<std::mutex> lock(wakeMutex);
		wakeRequested = true;
	}
	condition.notify_all();
}

bool DeviceApplicationConnectionController::actOnConnectionState()
{
	// Keeps the connection alive through its own connect or disconnect even if
	// the controller (which holds the other reference) is released meanwhile.
	const std::shared_ptr<portal::DeviceConnection> current = connection;

	if (streamBroken) {
		// Closing the connection joins its receive thread; the framing is
		// then reset and the state check below connects again.
		current->disconnect();
		if (releasedOnOwnThread)
			return false;
		resetFraming();
	}

	// Every new connection is framed from its first byte: a stream that
	// broke off mid-packet left its start in the framing, and the failed or
	// closed channel delivers nothing more.
	auto reconnect = [&](const char *line) {
		blog(LOG_DEBUG, "%s", line);
		resetFraming();
		current->connect();
	};

	switch (current->getState()) {
	case portal::DeviceConnection::Disconnected:
		if (shouldConnect)
			reconnect("[obs-lumavey-plugin] Device connection disconnected: reconnecting if possible");
		break;
	case portal::DeviceConnection::Connecting:
		blog(LOG_DEBUG, "[obs-lumavey-plugin] Device connection is already connecting. Doing nothing.");
		break;
	case portal::DeviceConnection::Connected:
		blog(LOG_DEBUG, "[obs-lumavey-plugin] Device connection is already connected. Doing nothing.");
		break;
	case portal::DeviceConnection::ConnectFailed:
	case portal::DeviceConnection::Errored:
		if (shouldConnect)
			reconnect("[obs-lumavey-plugin] Device connection errored: reconnecting");
		break;
	default:
		break;
	}
	return !releasedOnOwnThread;
}

void DeviceApplicationConnectionController::deviceConnectionDidChangeState(std::shared_ptr<portal::DeviceConnection>,
									   portal::DeviceConnection::State state)
{
	// The loop reads the state itself, once a cycle; it is woken here only
	// when a connection that was receiving ends, to reconnect at once.
	if (onConnectionStateChanged)
		onConnectionStateChanged(state);
	using Clock = std::chrono::steady_clock;
	const int64_t now = Clock::now().time_since_epoch().count();
	const int64_t second = Clock::duration(std::chrono::seconds(1)).count();
	switch (state) {
	case portal::DeviceConnection::Connected:
		connectedSince = now;
		wasConnected = true;
		break;
	case portal::DeviceConnection::Errored: {
		if (!wasConnected.exchange(false))
			break; // an attempt that failed: the regular rhythm
		// A stream that ran for a second, or the first break in a second, is
		// reconnected at once; a device that accepts the stream and drops it
		// again and again gets the regular rhythm.
		if (now - connectedSince.load() < second && now - lastImmediateReconnect.load() < second)
			break;
		lastImmediateReconnect = now;
		wake();
		break;
	}
	case portal::DeviceConnection::Disconnected:
		wasConnected = false;
		break;
	default:
		break;
	}
}

void DeviceApplicationConnectionController::deviceConnectionDidReceiveData(std::shared_ptr<portal::DeviceConnection>,
									   std::vector<uint8_t> data)
{
	std::vector<portal::SimpleDataPacketProtocol::DataPacket> packets;
	bool brokeNow = false;
	{
		std::lock_guard<std::mutex> protocolLock(protocolMutex);
		packets = protocol->processData(std::move(data));
		// The packets completed before the bad header are whole and are
		// delivered; the framing ignores everything after it until reset.
		if (protocol->isBroken() && !streamBroken.exchange(true)) {
			brokeNow = true;
			blog(LOG_WARNING,
			     "[obs-lumavey-plugin] Device stream out of step (payload size %u): reconnecting",
			     protocol->brokenPayloadSize());
		}
	}
	for (auto &packet : packets) {
		if (onDataPacket)
			onDataPacket(std::move(packet));
	}
	if (brokeNow && onStreamOutOfStep)
		onStreamOutOfStep();
}
