// SPDX-License-Identifier: GPL-2.0-or-later
#include "tcp_pacer.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <util/platform.h>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A stream that has fallen this far behind starts its clock again, as the
// simulator's does, instead of bursting to catch up.
constexpr auto kMaxLag = std::chrono::seconds(1);

} // namespace

// Serves a looped list of units to one TCP client at a time on a thread of its own. The
// constructor opens the wake pipe and listening socket and starts the thread last; if any step
// fails, no thread runs and ok() stays false. The thread waits in poll for a connection, the next
// due time or the wake pipe, logs each unit and then sends it.
TcpPacer::TcpPacer(const std::vector<std::vector<uint8_t>> &units, int fps, double paceScale, SendLog &log)
	: units(units), fps(fps), paceScale(paceScale), log(log)
{
	if (units.empty() || fps <= 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0)
		return;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(addr);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 4) < 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) < 0) {
		if (fd >= 0)
			close(fd);
		return;
	}
	listenFd = fd;
	// The bind asked for port 0, so the kernel chose this one.
	boundPort = ntohs(addr.sin_port);
	thread = std::thread([this] { run(); });
}

TcpPacer::~TcpPacer()
{
	// Set before the wake byte, so the woken thread sees it. The byte is never read, which keeps
	// every later poll from blocking too.
	stopping = true;
	if (wake[1] >= 0) {
		char c = 1;
		(void)!write(wake[1], &c, 1);
	}
	// Joined before the descriptors close, because run() still polls them.
	if (thread.joinable())
		thread.join();
	if (listenFd >= 0)
		close(listenFd);
	for (int fd : wake)
		if (fd >= 0)
			close(fd);
}

void TcpPacer::run()
{
	int client = -1;
	Clock::time_point base;
	uint64_t next = 0; // units sent on this connection
	auto drop = [&] {
		if (client >= 0)
			close(client);
		client = -1;
	};
	// At 50 fps and a paceScale of 2, a period is 40 ms.
	const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(paceScale / fps));

	while (!stopping) {
		int timeoutMs = 100;
		if (client >= 0) {
			// Due times count from base, not from the previous send, so small delays do not add
			// up.
			const auto wait = base + period * static_cast<int64_t>(next) - Clock::now();
			// Rounded up so poll does not spin through the last fraction of a millisecond, and
			// kept at 0 or more because a negative timeout would wait forever.
			timeoutMs = static_cast<int>(
				std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
		}
		pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
		poll(fds, 2, timeoutMs);
		if (stopping)
			break;
		if (fds[0].revents & POLLIN) {
			int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
			if (fd >= 0) {
				// Whole access units go out at once, not held back for an acknowledgement.
				int one = 1;
				setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
				drop();
				client = fd;
				next = 0;
				base = Clock::now();
			}
		}
		if (client < 0)
			continue;
		// Woken early (a connection, or poll's millisecond grain): sleep out a short rest, poll a long one.
		const auto due = base + period * static_cast<int64_t>(next);
		if (due - Clock::now() > std::chrono::milliseconds(2))
			continue;
		std::this_thread::sleep_until(due);
		// Moves base so that this unit is due now and the next one a period later.
		if (Clock::now() - due > kMaxLag)
			base = Clock::now() - period * static_cast<int64_t>(next);

		const std::vector<uint8_t> &unit = units[next % units.size()];
		// Logged before the first send(), so a receiver cannot see a picture that has no entry
		// yet.
		log.add(static_cast<uint32_t>(next % units.size()), os_gettime_ns());
		size_t done = 0;
		while (done < unit.size() && !stopping) {
			// The non-blocking socket may take only part of a unit, hence the loop. MSG_NOSIGNAL
			// turns a closed peer into an error instead of SIGPIPE.
			ssize_t n = send(client, unit.data() + done, unit.size() - done, MSG_NOSIGNAL);
			if (n > 0) {
				done += static_cast<size_t>(n);
			} else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
				pollfd out[2] = {{client, POLLOUT, 0}, {wake[0], POLLIN, 0}};
				poll(out, 2, 100);
			} else if (n < 0 && errno == EINTR) {
				continue;
			} else {
				drop();
				break;
			}
		}
		next++;
	}
	drop();
}

} // namespace e2e
