// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "send_log.hpp"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace e2e {

// A TCP server on 127.0.0.1 that plays H.264 access units to whoever
// connects, paced as the simulator paces its device stream: unit k is due k
// frame periods (stretched by paceScale) after the first, the clock
// restarting with each connection;
// each send is recorded (picture number k mod the loop, time of the first
// byte). One client at a time: a new one replaces the old. The thread is
// owned by this object and joined by its destructor.
class TcpPacer {
public:
	TcpPacer(const std::vector<std::vector<uint8_t>> &units, int fps, double paceScale, SendLog &log);
	~TcpPacer();
	TcpPacer(const TcpPacer &) = delete;
	TcpPacer &operator=(const TcpPacer &) = delete;

	bool ok() const { return listenFd >= 0; }
	uint16_t port() const { return boundPort; }

private:
	void run();

	const std::vector<std::vector<uint8_t>> &units; // owned by the caller, outlives this object
	const int fps;
	const double paceScale;
	SendLog &log;
	int listenFd = -1;
	int wake[2] = {-1, -1}; // written by the destructor to end the thread's poll
	uint16_t boundPort = 0;
	std::atomic<bool> stopping{false};
	std::thread thread;
};

} // namespace e2e
