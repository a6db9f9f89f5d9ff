// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The device simulator in a process of its own, forked by the constructor and
// driven through a socket pair (SimulatorServer is its side). Construct it
// before any thread starts: the fork copies only the thread calling it, so a
// thread holding a lock would leave that lock held in the child for ever.
//
// Every call is answered within the call bound, or the simulator counts as
// failed: the failure handler is told once (what was asked, and whether the
// process hung or ended, and how), and every later call returns at once with
// nothing done. The process ends when the soak closes its end (the
// destructor) or when the soak's process goes (PR_SET_PDEATHSIG); the
// destructor reaps it, killing it when it has not ended within the exit bound.
// Calls may come from any thread, one at a time.

#include "rpc_channel.hpp"
#include "simulator_control.hpp"

#include <functional>
#include <mutex>

namespace soak {

class SimulatorProcess final : public SimulatorControl {
public:
	using FailureHandler = std::function<void(const std::string &message)>;

	static constexpr Ms kStartBound{30000};
	static constexpr Ms kCallBound{15000};
	static constexpr Ms kExitBound{10000};

	explicit SimulatorProcess(const std::vector<devicesim::DeviceConfig> &devices, Ms callBound = kCallBound,
				  Ms exitBound = kExitBound);
	~SimulatorProcess() override;
	SimulatorProcess(const SimulatorProcess &) = delete;
	SimulatorProcess &operator=(const SimulatorProcess &) = delete;

	// False when the process did not start or did not come up; error() says why.
	bool ok() const { return started; }
	const std::string &error() const { return startError; }
	// Before the first call that may fail; called on the failing call's thread.
	void setFailureHandler(FailureHandler handler);
	// False once the process has failed (a failed call, or found ended here
	// while the soak still needs it: reported then). Does not wait for a call
	// in progress (true then).
	bool alive();
	// How the process ended, after the destructor's reaping would have run:
	// empty when it exited with status 0.
	std::string endStatus();

	std::string usbmuxdAddress() const override { return address; }
	void detach(const std::string &udid) override;
	void reattach(const std::string &udid) override;
	void closeStreams(const std::string &udid, bool midPacket) override;
	void setStalled(const std::string &udid, bool stalled, bool catchUp) override;
	void setDrip(const std::string &udid, bool drip) override;
	void sendGarbage(const std::string &udid, size_t bytes) override;
	void sendHugeHeader(const std::string &udid) override;
	void sendRaw(const std::string &udid, std::vector<uint8_t> bytes) override;
	void setPortRefused(const std::string &udid, uint16_t port, bool refused) override;
	void setNameReply(const std::string &udid, devicesim::NameReply reply) override;
	void setUsbmuxdAvailable(bool available) override;
	size_t openSessions(const std::string &udid) override;
	std::vector<uint8_t> toneFrame(const std::string &udid) override;
	pid_t pid() const override { return child; }
	double heapInUseMb() override;

private:
	// The reply's result fields (after the leading 1), or empty after a failure.
	std::optional<std::vector<uint8_t>> call(const std::string &what, const std::vector<uint8_t> &request,
						 const std::vector<uint8_t> *tail = nullptr);
	void fail(std::unique_lock<std::mutex> &lock, const std::string &message);
	// Reaps the process if it has ended, waiting up to wait; true when it has. Under the mutex.
	bool reap(Ms wait);
	std::string describeEnd() const; // under the mutex, after reap

	const Ms callBound;
	const Ms exitBound;
	pid_t child = -1;
	bool started = false;
	std::string startError;
	std::string address;

	std::mutex mutex; // over everything below: one call at a time
	RpcChannel channel;
	bool failed = false;
	bool reaped = false;
	int waitStatus = 0;
	FailureHandler onFailure;
};

} // namespace soak
