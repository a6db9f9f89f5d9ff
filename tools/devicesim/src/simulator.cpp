// SPDX-License-Identifier: GPL-2.0-or-later
#include "devicesim/simulator.hpp"

#include "devicesim/elementary_stream.hpp"
#include "stream_source.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <plist/plist.h>

#include "portal/plist_calls.hpp"

namespace devicesim {

namespace {

using namespace std::chrono_literals;

// How long a blocked read, write or poll waits before it looks at the stop
// flag again. Shutting a socket down wakes it sooner.
constexpr int kPollMs = 100;
// Pause between the bytes of a dripped stream, long enough for a reader to
// see each byte on its own.
constexpr auto kDripInterval = 10ms;
// A paced stream that has fallen this far behind (a slow reader, drips)
// starts its clock again instead of bursting to catch up.
constexpr auto kMaxLag = 1s;
constexpr uint32_t kMaxMessage = 1 << 20;
// A storm goes out in batches this far apart at most: between two packets
// of the stream, and while the stream waits for its next one.
constexpr auto kStormSlice = 1ms;

struct PlistDeleter {
	void operator()(void *p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

std::string stringItem(plist_t dict, const char *key)
{
	plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
	if (!node || plist_get_node_type(node) != PLIST_STRING)
		return {};
	char *s = nullptr;
	plist_get_string_val(node, &s);
	std::string out = s ? s : "";
	free(s);
	return out;
}

std::optional<uint64_t> uintItem(plist_t dict, const char *key)
{
	plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
	if (!node || plist_get_node_type(node) != PLIST_UINT)
		return std::nullopt;
	uint64_t v = 0;
	plist_get_uint_val(node, &v);
	return v;
}

std::string toXml(plist_t p)
{
	char *xml = nullptr;
	uint32_t length = 0;
	plist_to_xml(p, &xml, &length);
	std::string out(xml, length);
	portal::freePlistText(xml);
	return out;
}

// The text of an XML element with only what XML requires escaped; every
// other byte as it is.
std::string xmlEscaped(const std::string &text)
{
	std::string out;
	out.reserve(text.size());
	for (const char c : text) {
		if (c == '&')
			out += "&amp;";
		else if (c == '<')
			out += "&lt;";
		else if (c == '>')
			out += "&gt;";
		else
			out += c;
	}
	return out;
}

// The plist in the format asked for, with the string value placeholder
// replaced by raw: bytes that libplist would not write (a NUL) or not write
// as they are. In binary the placeholder is as long as raw and made of
// characters that no other item of the answer has, so that its string
// marker and length already fit.
std::string withRawString(plist_t p, PlistFormat format, const std::string &placeholder, const std::string &raw)
{
	std::string out;
	if (format == PlistFormat::Xml) {
		out = toXml(p);
	} else {
		char *bin = nullptr;
		uint32_t length = 0;
		plist_to_bin(p, &bin, &length);
		out.assign(bin, length);
		portal::freePlistBinary(bin);
	}
	if (placeholder.empty())
		return out;
	const size_t at = out.find(placeholder);
	if (at != std::string::npos)
		out.replace(at, placeholder.size(), format == PlistFormat::Xml ? xmlEscaped(raw) : raw);
	return out;
}

//   usbmuxd message header, 16 bytes, little-endian:
//   0          4          8          12         16
//   +----------+----------+----------+----------+----------
//   |  length  | version  | message  |   tag    | XML plist...
//   +----------+----------+----------+----------+----------
//   length counts the header; version 1; message 8 (plist).
std::vector<uint8_t> usbmuxdMessage(plist_t dict, uint32_t tag)
{
	std::string xml = toXml(dict);
	uint32_t words[4] = {static_cast<uint32_t>(16 + xml.size()), 1, 8, tag};
	std::vector<uint8_t> out(16);
	for (int i = 0; i < 4; i++) {
		for (int b = 0; b < 4; b++)
			out[static_cast<size_t>(i * 4 + b)] = static_cast<uint8_t>(words[i] >> (8 * b));
	}
	out.insert(out.end(), xml.begin(), xml.end());
	return out;
}

Plist resultPlist(uint64_t number)
{
	plist_t d = plist_new_dict();
	plist_dict_set_item(d, "MessageType", plist_new_string("Result"));
	plist_dict_set_item(d, "Number", plist_new_uint(number));
	return Plist(d);
}

enum class Io { Ok, PeerClosed, Stopped, Aborted };

// Every thread of the simulator carries this name, so that a program running
// it in-process can tell its own threads' CPU time from the simulator's.
void nameThread()
{
	pthread_setname_np(pthread_self(), "devicesim");
}

} // namespace

struct Simulator::Impl {
	struct Device {
		DeviceConfig config;
		uint32_t handle = 0;
		bool attached = false;
		uint64_t attachOrder = 0; // lists show devices in the order they were attached
		std::set<uint16_t> refused;
		NameReply nameReply = NameReply::Name;
		bool stalled = false;
		bool catchUp = false; // a stall keeps the schedule: what fell due goes out at once afterwards
		bool drip = false;
		bool oneStream = false; // a new stream drops the one being served
		uint32_t nextFrameNumber = 0;
		std::vector<SentFrame> sent;
		std::vector<SentAudio> sentAudio;
		// One-shot bytes asked for while no stream was open: the next stream sends them.
		std::deque<std::vector<uint8_t>> heldInjections;
		std::map<uint32_t, Storm> storms; // by packet type; the ones raging
	};

	// An open app stream; lives on its worker's stack, listed in `live` under the mutex.
	struct LiveSession {
		std::shared_ptr<Device> device;
		std::shared_ptr<StreamSession> record;
		bool closeRequested = false;
		bool closeMidPacket = false;
		std::deque<std::vector<uint8_t>> injections;
	};

	// A Listen client; lives on its worker's stack.
	struct Subscriber {
		std::deque<std::vector<uint8_t>> out;
	};

	struct Worker {
		std::thread thread;
		std::shared_ptr<std::atomic<bool>> done;
	};

	std::string path;
	std::string tempDir; // created by us, removed by the destructor
	int listenFd = -1;
	int wakePipe[2] = {-1, -1};
	std::thread acceptThread;
	std::list<Worker> workers; // touched by the accept thread, then by the destructor after joining it
	std::atomic<bool> stopping{false};

	mutable std::mutex m;
	std::condition_variable cv; // any change a worker may wait for
	bool usbmuxdAvailable = true;
	bool usbmuxdHung = false; // requests are read and recorded, never answered
	uint32_t nextHandle = 1;
	uint64_t attachCount = 0;
	std::map<std::string, std::shared_ptr<Device>> devices; // every device ever attached
	std::vector<Request> requestLog;
	std::vector<std::shared_ptr<StreamSession>> sessionLog;
	std::set<int> clientFds;
	// The daemon's socket: asked for by stopUsbmuxd/startUsbmuxd, put into
	// effect by the accept thread, which alone touches listenFd once started.
	bool daemonWanted = true;
	bool daemonRunning = true;
	uint64_t daemonRuns = 0; // counts the stops: a stream opened before one was dropped by the daemon
	std::list<LiveSession *> live;
	std::list<Subscriber *> subscribers;

	~Impl();
	void start();
	void openListenSocket();
	void acceptLoop();
	void applyDaemonState();
	void setDaemonRunning(bool running);
	void serve(int fd);

	// Socket reads and writes; the fds are non-blocking.
	Io readExact(int fd, uint8_t *buf, size_t n);
	// written (when given) receives the bytes that went out, also on failure.
	Io writeAll(int fd, const uint8_t *data, size_t n, const std::function<bool()> &abort = {},
		    size_t *written = nullptr);
	bool peerClosed(int fd);

	void record(Request r)
	{
		r.time = Clock::now();
		requestLog.push_back(std::move(r));
	}

	std::shared_ptr<Device> findByHandle(uint32_t handle)
	{
		for (auto &[udid, d] : devices) {
			if (d->attached && d->handle == handle)
				return d;
		}
		return nullptr;
	}

	// The attached devices in attach order.
	std::vector<std::shared_ptr<Device>> attachedDevices() const
	{
		std::vector<std::shared_ptr<Device>> out;
		for (auto &[udid, d] : devices) {
			if (d->attached)
				out.push_back(d);
		}
		std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a->attachOrder < b->attachOrder; });
		return out;
	}

	std::shared_ptr<Device> find(const std::string &udid)
	{
		auto it = devices.find(udid);
		return it == devices.end() ? nullptr : it->second;
	}

	Plist deviceRecord(const Device &d) const;
	void broadcast(plist_t message);
	uint32_t attachLocked(DeviceConfig config);
	void detachLocked(Device &d);

	void holdUnanswered(int fd);
	void handleListen(int fd, uint32_t tag);
	void handleLockdown(int fd, std::shared_ptr<Device> device);
	void handleStream(int fd, std::shared_ptr<Device> device);
	Io writePacket(int fd, LiveSession &s, const std::vector<uint8_t> &bytes, bool drip);
};

Simulator::Impl::~Impl()
{
	{
		std::lock_guard lock(m);
		stopping = true;
		// Wake every blocked read, write and poll of the workers.
		for (int fd : clientFds)
			shutdown(fd, SHUT_RDWR);
	}
	cv.notify_all();
	if (wakePipe[1] >= 0) {
		char c = 1;
		(void)!write(wakePipe[1], &c, 1);
	}
	if (acceptThread.joinable())
		acceptThread.join();
	for (Worker &w : workers)
		w.thread.join();
	if (listenFd >= 0) {
		close(listenFd);
		unlink(path.c_str());
	}
	for (int fd : wakePipe) {
		if (fd >= 0)
			close(fd);
	}
	if (!tempDir.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(tempDir, ec);
	}
}

void Simulator::Impl::start()
{
	if (path.empty()) {
		char dir[] = "/tmp/devicesim-XXXXXX";
		if (!mkdtemp(dir))
			throw std::runtime_error("devicesim: cannot create a temporary folder");
		tempDir = dir;
		path = tempDir + "/usbmuxd.sock";
	}
	openListenSocket();
	if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) < 0)
		throw std::runtime_error("devicesim: pipe failed");
	acceptThread = std::thread([this] {
		nameThread();
		acceptLoop();
	});
}

void Simulator::Impl::openListenSocket()
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr.sun_path))
		throw std::runtime_error("devicesim: socket path too long: " + path);
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (listenFd < 0)
		throw std::runtime_error("devicesim: socket failed");
	unlink(path.c_str()); // a stale socket of an earlier run
	if (bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(listenFd, 64) < 0) {
		int e = errno;
		close(listenFd);
		listenFd = -1;
		throw std::runtime_error("devicesim: cannot listen on " + path + ": " + std::strerror(e));
	}
}

void Simulator::Impl::applyDaemonState()
{
	std::unique_lock lock(m);
	if (daemonWanted == daemonRunning)
		return;
	if (!daemonWanted) {
		// Gone like a daemon that exits: the socket file first, so nobody
		// connects any more, then every connection (Listen subscribers,
		// tunnels to the devices, requests in progress).
		close(listenFd);
		listenFd = -1;
		unlink(path.c_str());
		for (int fd : clientFds)
			shutdown(fd, SHUT_RDWR);
		daemonRunning = false;
		daemonRuns++;
	} else {
		// A new daemon numbers the devices anew.
		for (auto &d : attachedDevices())
			d->handle = nextHandle++;
		lock.unlock();
		try {
			openListenSocket();
		} catch (const std::exception &) {
			// Left stopped; the caller's wait ends without the socket.
		}
		lock.lock();
		daemonRunning = listenFd >= 0;
		daemonWanted = daemonRunning;
	}
	lock.unlock();
	cv.notify_all();
}

void Simulator::Impl::setDaemonRunning(bool running)
{
	{
		std::lock_guard lock(m);
		daemonWanted = running;
	}
	char c = 1;
	(void)!write(wakePipe[1], &c, 1);
	std::unique_lock lock(m);
	cv.wait_for(lock, 5s, [&] { return stopping || daemonRunning == daemonWanted; });
}

void Simulator::Impl::acceptLoop()
{
	while (!stopping) {
		applyDaemonState();
		// A negative descriptor (the daemon stopped) is left out by poll.
		pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
		poll(fds, 2, kPollMs);
		if (fds[1].revents & POLLIN) {
			char drain[16];
			while (read(wakePipe[0], drain, sizeof(drain)) > 0) {
			}
		}
		// Join the workers that have finished.
		for (auto it = workers.begin(); it != workers.end();) {
			if (*it->done) {
				it->thread.join();
				it = workers.erase(it);
			} else {
				++it;
			}
		}
		if (stopping)
			break;
		if (listenFd < 0 || !(fds[0].revents & POLLIN))
			continue;
		int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd < 0)
			continue;
		{
			std::lock_guard lock(m);
			clientFds.insert(fd);
		}
		auto done = std::make_shared<std::atomic<bool>>(false);
		workers.push_back({std::thread([this, fd, done] {
					   nameThread();
					   serve(fd);
					   {
						   std::lock_guard lock(m);
						   clientFds.erase(fd);
					   }
					   close(fd);
					   *done = true;
				   }),
				   done});
	}
}

Io Simulator::Impl::readExact(int fd, uint8_t *buf, size_t n)
{
	size_t got = 0;
	while (got < n) {
		if (stopping)
			return Io::Stopped;
		ssize_t r = recv(fd, buf + got, n - got, MSG_DONTWAIT);
		if (r > 0) {
			got += static_cast<size_t>(r);
		} else if (r == 0) {
			return Io::PeerClosed;
		} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			pollfd p{fd, POLLIN, 0};
			poll(&p, 1, kPollMs);
		} else if (errno != EINTR) {
			return Io::PeerClosed;
		}
	}
	return Io::Ok;
}

Io Simulator::Impl::writeAll(int fd, const uint8_t *data, size_t n, const std::function<bool()> &abort, size_t *written)
{
	size_t done = 0;
	struct Report {
		size_t &done;
		size_t *out;
		~Report()
		{
			if (out)
				*out = done;
		}
	} report{done, written};
	while (done < n) {
		if (stopping)
			return Io::Stopped;
		ssize_t r = send(fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (r > 0) {
			done += static_cast<size_t>(r);
		} else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			// The reader is not keeping up: wait for room, but not for ever.
			if (abort && abort())
				return Io::Aborted;
			pollfd p{fd, POLLOUT, 0};
			poll(&p, 1, kPollMs);
		} else if (r < 0 && errno == EINTR) {
			continue;
		} else {
			return Io::PeerClosed;
		}
	}
	return Io::Ok;
}

bool Simulator::Impl::peerClosed(int fd)
{
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, 0) <= 0)
		return false;
	if (p.revents & (POLLHUP | POLLERR))
		return true;
	uint8_t scratch[256];
	ssize_t r = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT); // the app ignores what the host sends
	return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Plist Simulator::Impl::deviceRecord(const Device &d) const
{
	plist_t props = plist_new_dict();
	bool network = d.config.connection == ConnectionType::Network;
	plist_dict_set_item(props, "ConnectionType", plist_new_string(network ? "Network" : "USB"));
	plist_dict_set_item(props, "DeviceID", plist_new_uint(d.handle));
	plist_dict_set_item(props, "SerialNumber", plist_new_string(d.config.udid.c_str()));
	if (network) {
		// A BSD sockaddr_in: length, family AF_INET, port 0, 192.168.2.2.
		const char address[16] = {16, 2, 0, 0, static_cast<char>(192), static_cast<char>(168), 2, 2};
		plist_dict_set_item(props, "NetworkAddress", plist_new_data(address, sizeof(address)));
		plist_dict_set_item(props, "EscapedFullServiceName",
				    plist_new_string((d.config.udid + "._apple-mobdev2._tcp.local").c_str()));
		plist_dict_set_item(props, "InterfaceIndex", plist_new_uint(2));
	} else {
		plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
		plist_dict_set_item(props, "LocationID", plist_new_uint(0));
		plist_dict_set_item(props, "ProductID", plist_new_uint(d.config.productId));
	}
	plist_t rec = plist_new_dict();
	plist_dict_set_item(rec, "MessageType", plist_new_string("Attached"));
	plist_dict_set_item(rec, "DeviceID", plist_new_uint(d.handle));
	plist_dict_set_item(rec, "Properties", props);
	return Plist(rec);
}

void Simulator::Impl::broadcast(plist_t message)
{
	std::vector<uint8_t> bytes = usbmuxdMessage(message, 0);
	for (Subscriber *s : subscribers)
		s->out.push_back(bytes);
	cv.notify_all();
}

uint32_t Simulator::Impl::attachLocked(DeviceConfig config)
{
	auto d = find(config.udid);
	if (d && d->attached)
		detachLocked(*d);
	if (!d) {
		d = std::make_shared<Device>();
		devices[config.udid] = d;
	}
	uint32_t handle = config.handle.value_or(nextHandle);
	nextHandle = std::max(nextHandle, handle + 1);
	d->config = std::move(config);
	d->handle = handle;
	d->attached = true;
	d->attachOrder = attachCount++;
	Plist rec = deviceRecord(*d);
	broadcast(rec.get());
	return handle;
}

void Simulator::Impl::detachLocked(Device &d)
{
	if (!d.attached)
		return;
	d.attached = false;
	// An unplugged device drops its connections, wherever the stream is.
	for (LiveSession *s : live) {
		if (s->device.get() == &d) {
			s->closeRequested = true;
			s->closeMidPacket = true;
		}
	}
	plist_t msg = plist_new_dict();
	plist_dict_set_item(msg, "MessageType", plist_new_string("Detached"));
	plist_dict_set_item(msg, "DeviceID", plist_new_uint(d.handle));
	Plist owned(msg);
	broadcast(msg);
}

void Simulator::Impl::serve(int fd)
{
	// libusbmuxd sends one request per socket, but nothing forbids more.
	while (!stopping) {
		uint8_t header[16];
		if (readExact(fd, header, sizeof(header)) != Io::Ok)
			return;
		auto word = [&](int i) {
			return static_cast<uint32_t>(header[i * 4]) | static_cast<uint32_t>(header[i * 4 + 1]) << 8 |
			       static_cast<uint32_t>(header[i * 4 + 2]) << 16 |
			       static_cast<uint32_t>(header[i * 4 + 3]) << 24;
		};
		uint32_t length = word(0), tag = word(3);
		if (length < 16 || length > kMaxMessage)
			return;
		std::vector<uint8_t> body(length - 16);
		if (readExact(fd, body.data(), body.size()) != Io::Ok)
			return;
		plist_t raw = nullptr;
		portal::plistFromMemory(reinterpret_cast<const char *>(body.data()), static_cast<uint32_t>(body.size()),
					&raw);
		Plist request(raw);
		if (!raw || plist_get_node_type(raw) != PLIST_DICT)
			return;
		std::string type = stringItem(raw, "MessageType");

		Plist reply;
		std::shared_ptr<Device> tunnel;
		uint16_t tunnelPort = 0;
		bool hung = false;
		{
			std::lock_guard lock(m);
			Request r;
			r.messageType = type;
			if (usbmuxdHung) {
				hung = true;
				r.answered = false;
				if (type == "Connect") {
					r.handle = static_cast<uint32_t>(uintItem(raw, "DeviceID").value_or(0));
					r.port = ntohs(static_cast<uint16_t>(uintItem(raw, "PortNumber").value_or(0)));
				}
			} else if (type == "ListDevices") {
				if (usbmuxdAvailable) {
					plist_t list = plist_new_array();
					for (auto &d : attachedDevices())
						plist_array_append_item(list, deviceRecord(*d).release());
					plist_t dict = plist_new_dict();
					plist_dict_set_item(dict, "DeviceList", list);
					reply.reset(dict);
				}
				// Unavailable: no reply, the socket just closes (a daemon that
				// went away); the list call then fails with -1.
			} else if (type == "ReadBUID") {
				plist_t dict = plist_new_dict();
				plist_dict_set_item(dict, "BUID",
						    plist_new_string("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"));
				reply.reset(dict);
			} else if (type == "ReadPairRecord") {
				reply = resultPlist(2); // no record
			} else if (type == "Listen") {
				// libusbmuxd falls back to Listen when ListDevices fails, so an
				// unavailable daemon drops both.
				if (usbmuxdAvailable)
					reply = resultPlist(0);
			} else if (type == "Connect") {
				r.handle = static_cast<uint32_t>(uintItem(raw, "DeviceID").value_or(0));
				r.port = ntohs(static_cast<uint16_t>(uintItem(raw, "PortNumber").value_or(0)));
				auto d = findByHandle(r.handle);
				if (!d) {
					r.result = 2; // no such device
				} else {
					r.udid = d->config.udid;
					bool served = r.port == kAppPort || r.port == kLockdownPort;
					r.result = (!served || d->refused.count(r.port)) ? 3 : 0;
				}
				if (r.result == 0) {
					tunnel = d;
					tunnelPort = r.port;
				}
				reply = resultPlist(static_cast<uint64_t>(r.result));
			} else {
				reply = resultPlist(1);
			}
			record(std::move(r));
		}
		cv.notify_all();

		if (hung) {
			holdUnanswered(fd);
			return;
		}
		if (!reply)
			return;
		std::vector<uint8_t> out = usbmuxdMessage(reply.get(), tag);
		if (writeAll(fd, out.data(), out.size()) != Io::Ok)
			return;
		if (type == "Listen") {
			handleListen(fd, tag);
			return;
		}
		if (tunnel) {
			// From here on the socket is the tunnel to the device port.
			if (tunnelPort == kLockdownPort)
				handleLockdown(fd, tunnel);
			else
				handleStream(fd, tunnel);
			return;
		}
	}
}

void Simulator::Impl::holdUnanswered(int fd)
{
	// A daemon that has stopped answering: the client waits for its own
	// time-out. Lifting the fault closes the connection, as a restarted
	// daemon would.
	while (!stopping && !peerClosed(fd)) {
		std::unique_lock lock(m);
		if (!usbmuxdHung)
			return;
		cv.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return stopping || !usbmuxdHung; });
	}
}

void Simulator::Impl::handleListen(int fd, uint32_t tag)
{
	Subscriber self;
	std::vector<std::vector<uint8_t>> initial;
	{
		std::lock_guard lock(m);
		for (auto &d : attachedDevices())
			initial.push_back(usbmuxdMessage(deviceRecord(*d).get(), tag));
		subscribers.push_back(&self);
	}
	auto leave = [&] {
		std::lock_guard lock(m);
		subscribers.remove(&self);
	};
	for (auto &msg : initial) {
		if (writeAll(fd, msg.data(), msg.size()) != Io::Ok)
			return leave();
	}
	while (!stopping) {
		std::deque<std::vector<uint8_t>> out;
		{
			std::unique_lock lock(m);
			cv.wait_for(lock, std::chrono::milliseconds(kPollMs),
				    [&] { return stopping || !self.out.empty(); });
			out.swap(self.out);
		}
		for (auto &msg : out) {
			if (writeAll(fd, msg.data(), msg.size()) != Io::Ok)
				return leave();
		}
		if (peerClosed(fd))
			break;
	}
	leave();
}

void Simulator::Impl::handleLockdown(int fd, std::shared_ptr<Device> device)
{
	//   lockdown message: 4-byte big-endian length, then an XML plist (the name
	//   answer: XML or binary).
	while (!stopping) {
		uint8_t lengthBytes[4];
		if (readExact(fd, lengthBytes, 4) != Io::Ok)
			return;
		uint32_t length = static_cast<uint32_t>(lengthBytes[0]) << 24 |
				  static_cast<uint32_t>(lengthBytes[1]) << 16 |
				  static_cast<uint32_t>(lengthBytes[2]) << 8 | lengthBytes[3];
		if (length == 0 || length > kMaxMessage)
			return;
		std::vector<uint8_t> body(length);
		if (readExact(fd, body.data(), body.size()) != Io::Ok)
			return;
		plist_t raw = nullptr;
		portal::plistFromMemory(reinterpret_cast<const char *>(body.data()), length, &raw);
		Plist request(raw);
		if (!raw || plist_get_node_type(raw) != PLIST_DICT)
			return;
		std::string req = stringItem(raw, "Request");
		std::string key = stringItem(raw, "Key");

		NameReply mode;
		PlistFormat format;
		std::string name, udid;
		{
			std::lock_guard lock(m);
			Request r;
			r.messageType = req;
			if (req == "GetValue")
				r.key = key;
			r.port = kLockdownPort;
			r.udid = device->config.udid;
			r.handle = device->handle;
			record(std::move(r));
			mode = device->nameReply;
			name = device->config.name;
			format = device->config.nameFormat;
			udid = device->config.udid;
		}
		cv.notify_all();

		plist_t reply = plist_new_dict();
		Plist owned(reply);
		plist_dict_set_item(reply, "Request", plist_new_string(req.c_str()));
		if (req == "QueryType") {
			plist_dict_set_item(reply, "Type", plist_new_string("com.apple.mobile.lockdown"));
		} else if (req == "GetValue" && key == "DeviceName") {
			plist_dict_set_item(reply, "Key", plist_new_string(key.c_str()));
			if (mode == NameReply::NoReply) {
				// A hung device: never answer; leave when the client gives up or we stop.
				while (!stopping && !peerClosed(fd)) {
					std::unique_lock lock(m);
					cv.wait_for(lock, std::chrono::milliseconds(kPollMs),
						    [&] { return stopping.load(); });
				}
				return;
			}
			if (mode == NameReply::Error)
				plist_dict_set_item(reply, "Error", plist_new_string("MissingValue"));
			else
				plist_dict_set_item(reply, "Value",
						    plist_new_string(std::string(name.size(), 'Q').c_str()));
		} else if (req == "GetValue" && key == "UniqueDeviceID") {
			plist_dict_set_item(reply, "Key", plist_new_string(key.c_str()));
			plist_dict_set_item(reply, "Value", plist_new_string(udid.c_str()));
		} else if (req == "GetValue") {
			if (!key.empty())
				plist_dict_set_item(reply, "Key", plist_new_string(key.c_str()));
			plist_dict_set_item(reply, "Error", plist_new_string("MissingValue"));
		} else {
			plist_dict_set_item(reply, "Error", plist_new_string("InvalidService"));
		}
		// The name's bytes go out as they are; 'Q' is in no other item.
		const bool named = req == "GetValue" && key == "DeviceName" && mode == NameReply::Name;
		std::string xml = withRawString(reply, named ? format : PlistFormat::Xml,
						named ? std::string(name.size(), 'Q') : std::string(), name);
		uint32_t n = static_cast<uint32_t>(xml.size());
		std::vector<uint8_t> out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
					    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
		out.insert(out.end(), xml.begin(), xml.end());
		if (writeAll(fd, out.data(), out.size()) != Io::Ok)
			return;
	}
}

Io Simulator::Impl::writePacket(int fd, LiveSession &s, const std::vector<uint8_t> &bytes, bool drip)
{
	auto abortMidPacket = [&] {
		std::lock_guard lock(m);
		return s.closeRequested && s.closeMidPacket;
	};
	auto count = [&](size_t n) {
		std::lock_guard lock(m);
		s.record->bytesSent += n;
	};
	size_t done = 0;
	while (drip && done < bytes.size()) {
		size_t n = 0;
		Io io = writeAll(fd, bytes.data() + done, 1, abortMidPacket, &n);
		count(n);
		if (io != Io::Ok)
			return io;
		done++;
		std::unique_lock lock(m);
		cv.wait_for(lock, kDripInterval, [&] { return stopping || (s.closeRequested && s.closeMidPacket); });
		if (stopping)
			return Io::Stopped;
		if (s.closeRequested && s.closeMidPacket)
			return Io::Aborted;
		drip = s.device->drip;
	}
	if (done < bytes.size()) {
		size_t n = 0;
		Io io = writeAll(fd, bytes.data() + done, bytes.size() - done, abortMidPacket, &n);
		count(n);
		return io;
	}
	return Io::Ok;
}

void Simulator::Impl::handleStream(int fd, std::shared_ptr<Device> device)
{
	LiveSession s;
	s.device = device;
	s.record = std::make_shared<StreamSession>();
	StreamConfig config;
	uint32_t firstFrame;
	uint64_t run;
	{
		std::lock_guard lock(m);
		run = daemonRuns;
		s.record->udid = device->config.udid;
		s.record->opened = Clock::now();
		s.injections.swap(device->heldInjections);
		// Detached between its Connect and here: dropped like the device's other streams.
		s.closeRequested = !device->attached;
		if (device->oneStream) {
			for (LiveSession *other : live) {
				if (other->device == device) {
					other->closeRequested = true;
					other->closeMidPacket = false;
				}
			}
		}
		config = device->config.stream;
		firstFrame = device->nextFrameNumber;
		sessionLog.push_back(s.record);
		live.push_back(&s);
	}
	cv.notify_all();

	StreamSource source(config, firstFrame);
	// The stream's clock: packet k is due at base + its due time. It starts
	// with the first packet, so a slow first encode does not bunch up the next ones.
	std::optional<Clock::time_point> base;
	std::optional<StreamSource::Item> pending;
	std::deque<StreamSource::Item> held; // made during a hiccup, sent when it ends
	bool byPeer = false;
	// The storms on this stream: each counts its packets from when it began here.
	struct Raging {
		Storm storm;
		Clock::time_point since;
		uint64_t sent = 0;
	};
	std::map<uint32_t, Raging> raging;
	auto followStorms = [&](const std::map<uint32_t, Storm> &wanted) {
		for (auto it = raging.begin(); it != raging.end();) {
			auto w = wanted.find(it->first);
			if (w == wanted.end() || w->second.perSecond != it->second.storm.perSecond ||
			    w->second.payloadBytes != it->second.storm.payloadBytes ||
			    w->second.intervalMs != it->second.storm.intervalMs)
				it = raging.erase(it);
			else
				++it;
		}
		for (const auto &[type, storm] : wanted) {
			if (!raging.count(type))
				raging[type] = Raging{storm, Clock::now()};
		}
	};
	// The storm packets due by now, as one write.
	auto sendStorms = [&](bool dripping) {
		std::vector<uint8_t> bytes;
		uint64_t packets = 0;
		const Clock::time_point now = Clock::now();
		for (auto &[type, r] : raging) {
			// Due at the last whole interval: the bursts.
			const uint64_t interval = std::clamp<uint32_t>(r.storm.intervalMs, 1, 1000);
			const uint64_t elapsedMs =
				uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - r.since).count());
			const uint64_t due = (elapsedMs / interval) * interval * r.storm.perSecond / 1000;
			// A batch is 20 ms' (or two bursts') worth at most: a stream
			// thread that was kept from running longer loses the rest of the
			// storm rather than hold the good packets back behind it.
			const uint64_t most = std::max<uint64_t>(
				{1, r.storm.perSecond / 50, 2 * interval * r.storm.perSecond / 1000});
			if (due - r.sent > most)
				r.sent = due - most;
			for (; r.sent < due; r.sent++, packets++) {
				const uint32_t words[4] = {1, type, static_cast<uint32_t>(r.sent),
							   r.storm.payloadBytes};
				for (uint32_t word : words) {
					for (int shift = 24; shift >= 0; shift -= 8)
						bytes.push_back(static_cast<uint8_t>(word >> shift));
				}
				bytes.resize(bytes.size() + r.storm.payloadBytes, 0);
			}
		}
		if (bytes.empty())
			return Io::Ok;
		Io io = writePacket(fd, s, bytes, dripping);
		if (io == Io::Ok) {
			std::lock_guard lock(m);
			s.record->stormPackets += packets;
		}
		return io;
	};
	auto send = [&](const StreamSource::Item &item, bool drip) {
		if (item.video) {
			std::lock_guard lock(m);
			device->sent.push_back({item.frameNumber, Clock::now()});
			device->nextFrameNumber = item.frameNumber + 1;
		} else {
			std::lock_guard lock(m);
			const Clock::time_point now = Clock::now();
			device->sentAudio.push_back({base ? *base + item.due : now, now});
		}
		Io io = writePacket(fd, s, item.packet, drip);
		if (io == Io::Ok) {
			std::lock_guard lock(m);
			(item.video ? s.record->videoPackets : s.record->audioPackets)++;
		}
		return io;
	};
	for (;;) {
		std::deque<std::vector<uint8_t>> inject;
		bool closeNow = false, mid = false, stalled = false, drip = false;
		{
			std::lock_guard lock(m);
			if (stopping)
				break;
			closeNow = s.closeRequested;
			mid = s.closeMidPacket;
			inject.swap(s.injections);
			stalled = device->stalled;
			drip = device->drip;
			followStorms(device->storms);
		}
		Io io = Io::Ok;
		for (auto &bytes : inject) {
			io = writePacket(fd, s, bytes, drip);
			if (io != Io::Ok)
				break;
		}
		if (io != Io::Ok) {
			byPeer = io == Io::PeerClosed;
			break;
		}
		// A stalled stream sends nothing more, not even half a packet.
		if (closeNow && (!mid || stalled))
			break;
		if (!pending) {
			pending = source.next();
			if (!pending)
				break; // the material has ended
		}
		if (closeNow) {
			// Close in the middle of the packet: the header and half the payload go out.
			size_t part = kPacketHeaderSize + (pending->packet.size() - kPacketHeaderSize) / 2;
			part = std::min(part, pending->packet.size() - 1);
			size_t n = 0;
			writeAll(fd, pending->packet.data(), part, {}, &n);
			std::lock_guard lock(m);
			s.record->bytesSent += n;
			break;
		}
		if (stalled) {
			bool catchUp = false;
			{
				std::lock_guard lock(m);
				catchUp = device->catchUp;
			}
			// A hiccup: what falls due is made and held back, to go out at once afterwards.
			if (catchUp && base && Clock::now() >= *base + pending->due) {
				held.push_back(std::move(*pending));
				pending.reset();
				continue;
			}
			auto from = Clock::now();
			{
				std::unique_lock lock(m);
				cv.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] {
					return stopping || !device->stalled || s.closeRequested ||
					       !s.injections.empty();
				});
			}
			if (base && !catchUp)
				*base += Clock::now() - from;
			if (peerClosed(fd)) {
				byPeer = true;
				break;
			}
			continue;
		}
		while (!held.empty() && io == Io::Ok) {
			io = send(held.front(), drip);
			held.pop_front();
		}
		if (io == Io::Aborted)
			break;
		if (io != Io::Ok) {
			byPeer = io == Io::PeerClosed;
			break;
		}
		if (!base)
			base = Clock::now() - pending->due;
		io = sendStorms(drip);
		if (io == Io::Aborted)
			break;
		if (io != Io::Ok) {
			byPeer = io == Io::PeerClosed;
			break;
		}
		if (config.realtime) {
			auto due = *base + pending->due;
			auto now = Clock::now();
			if (now < due) {
				// With a storm raging, wake for its next batch.
				const auto until = raging.empty() ? due : std::min(due, now + kStormSlice);
				std::unique_lock lock(m);
				bool woken = cv.wait_until(lock, until, [&] {
					return stopping || s.closeRequested || !s.injections.empty() || device->stalled;
				});
				if (woken || Clock::now() < due)
					continue;
			} else if (now - due > kMaxLag) {
				*base += now - due;
			}
		}
		io = send(*pending, drip);
		if (io == Io::Aborted)
			break; // closed in the middle of this packet, with part of it out
		if (io != Io::Ok) {
			byPeer = io == Io::PeerClosed;
			break;
		}
		pending.reset();
	}
	shutdown(fd, SHUT_RDWR);
	{
		std::lock_guard lock(m);
		s.record->closed = Clock::now();
		// A stream cut by a daemon restart was not closed by the client.
		s.record->closedByPeer = byPeer && run == daemonRuns;
		live.remove(&s);
	}
	cv.notify_all();
}

Simulator::Simulator(std::string socketPath) : impl(std::make_unique<Impl>())
{
	impl->path = std::move(socketPath);
	impl->start();
}

Simulator::~Simulator() = default;

const std::string &Simulator::socketPath() const
{
	return impl->path;
}

std::string Simulator::usbmuxdAddress() const
{
	return "UNIX:" + impl->path;
}

uint32_t Simulator::attach(DeviceConfig device)
{
	std::lock_guard lock(impl->m);
	return impl->attachLocked(std::move(device));
}

void Simulator::detach(const std::string &udid)
{
	std::lock_guard lock(impl->m);
	if (auto d = impl->find(udid))
		impl->detachLocked(*d);
}

uint32_t Simulator::reattach(const std::string &udid)
{
	std::lock_guard lock(impl->m);
	auto d = impl->find(udid);
	if (!d)
		return 0;
	DeviceConfig config = d->config;
	config.handle.reset();
	return impl->attachLocked(std::move(config));
}

std::vector<std::string> Simulator::attachedUdids() const
{
	std::lock_guard lock(impl->m);
	std::vector<std::string> out;
	for (auto &d : impl->attachedDevices())
		out.push_back(d->config.udid);
	return out;
}

void Simulator::stopUsbmuxd()
{
	impl->setDaemonRunning(false);
}

void Simulator::startUsbmuxd()
{
	impl->setDaemonRunning(true);
}

bool Simulator::usbmuxdRunning() const
{
	std::lock_guard lock(impl->m);
	return impl->daemonRunning;
}

void Simulator::setUsbmuxdAvailable(bool available)
{
	std::lock_guard lock(impl->m);
	impl->usbmuxdAvailable = available;
}

void Simulator::setUsbmuxdHung(bool hung)
{
	{
		std::lock_guard lock(impl->m);
		impl->usbmuxdHung = hung;
	}
	impl->cv.notify_all();
}

void Simulator::setPortRefused(const std::string &udid, uint16_t port, bool refused)
{
	std::lock_guard lock(impl->m);
	if (auto d = impl->find(udid)) {
		if (refused)
			d->refused.insert(port);
		else
			d->refused.erase(port);
	}
}

void Simulator::setNameReply(const std::string &udid, NameReply reply)
{
	std::lock_guard lock(impl->m);
	if (auto d = impl->find(udid))
		d->nameReply = reply;
}

void Simulator::setStreamConfig(const std::string &udid, StreamConfig stream)
{
	std::lock_guard lock(impl->m);
	if (auto d = impl->find(udid))
		d->config.stream = std::move(stream);
}

void Simulator::setOneStreamAtATime(const std::string &udid, bool one)
{
	std::lock_guard lock(impl->m);
	if (auto d = impl->find(udid))
		d->oneStream = one;
}

void Simulator::closeStreams(const std::string &udid, bool midPacket)
{
	{
		std::lock_guard lock(impl->m);
		for (Impl::LiveSession *s : impl->live) {
			if (s->device->config.udid == udid) {
				s->closeRequested = true;
				s->closeMidPacket = midPacket;
			}
		}
	}
	impl->cv.notify_all();
}

void Simulator::setStalled(const std::string &udid, bool stalled, bool catchUp)
{
	{
		std::lock_guard lock(impl->m);
		if (auto d = impl->find(udid)) {
			d->stalled = stalled;
			d->catchUp = catchUp;
		}
	}
	impl->cv.notify_all();
}

void Simulator::setDrip(const std::string &udid, bool drip)
{
	std::lock_guard lock(impl->m);
	if (auto d = impl->find(udid))
		d->drip = drip;
}

void Simulator::setStorm(const std::string &udid, Storm storm)
{
	{
		std::lock_guard lock(impl->m);
		if (auto d = impl->find(udid)) {
			if (storm.perSecond == 0)
				d->storms.erase(storm.type);
			else
				d->storms[storm.type] = storm;
		}
	}
	impl->cv.notify_all();
}

void Simulator::sendGarbage(const std::string &udid, size_t bytes)
{
	sendRaw(udid, makeGarbage(bytes));
}

void Simulator::sendHugeHeader(const std::string &udid)
{
	sendRaw(udid, makePacketHeader(kVideoPacketType, 0, 0xffffffffu));
}

void Simulator::sendRaw(const std::string &udid, std::vector<uint8_t> bytes)
{
	{
		std::lock_guard lock(impl->m);
		auto d = impl->find(udid);
		if (!d)
			return;
		bool any = false;
		for (Impl::LiveSession *s : impl->live) {
			if (s->device == d) {
				s->injections.push_back(bytes);
				any = true;
			}
		}
		if (!any)
			d->heldInjections.push_back(std::move(bytes));
	}
	impl->cv.notify_all();
}

std::vector<Request> Simulator::requests() const
{
	std::lock_guard lock(impl->m);
	return impl->requestLog;
}

size_t Simulator::countRequests(const std::string &messageType, uint16_t port) const
{
	std::lock_guard lock(impl->m);
	return static_cast<size_t>(
		std::count_if(impl->requestLog.begin(), impl->requestLog.end(), [&](const Request &r) {
			return r.messageType == messageType && (port == 0 || r.port == port);
		}));
}

size_t Simulator::countValueRequests(const std::string &key) const
{
	std::lock_guard lock(impl->m);
	return static_cast<size_t>(
		std::count_if(impl->requestLog.begin(), impl->requestLog.end(),
			      [&](const Request &r) { return r.messageType == "GetValue" && r.key == key; }));
}

std::vector<StreamSession> Simulator::sessions(const std::string &udid) const
{
	std::lock_guard lock(impl->m);
	std::vector<StreamSession> out;
	for (auto &s : impl->sessionLog) {
		if (udid.empty() || s->udid == udid)
			out.push_back(*s);
	}
	return out;
}

size_t Simulator::openSessions(const std::string &udid) const
{
	std::lock_guard lock(impl->m);
	return static_cast<size_t>(std::count_if(impl->live.begin(), impl->live.end(), [&](const Impl::LiveSession *s) {
		return udid.empty() || s->device->config.udid == udid;
	}));
}

std::vector<SentFrame> Simulator::sentFrames(const std::string &udid) const
{
	std::lock_guard lock(impl->m);
	auto d = impl->find(udid);
	return d ? d->sent : std::vector<SentFrame>{};
}

std::vector<SentAudio> Simulator::sentAudio(const std::string &udid) const
{
	std::lock_guard lock(impl->m);
	auto d = impl->find(udid);
	return d ? d->sentAudio : std::vector<SentAudio>{};
}

void Simulator::clearRecords()
{
	std::lock_guard lock(impl->m);
	impl->requestLog.clear();
	impl->sessionLog.clear();
	for (auto &[udid, d] : impl->devices) {
		d->sent.clear();
		d->sentAudio.clear();
	}
}

bool Simulator::waitFor(const std::function<bool(const Simulator &)> &pred, std::chrono::milliseconds timeout) const
{
	auto deadline = Clock::now() + timeout;
	for (;;) {
		if (pred(*this))
			return true;
		if (Clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

} // namespace devicesim
