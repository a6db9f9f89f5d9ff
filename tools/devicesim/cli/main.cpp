// SPDX-License-Identifier: GPL-2.0-or-later
// devicesim: runs the device simulator (usbmuxd, lockdown and the companion
// app) until interrupted, or sends one control command to a running one.
//
//   devicesim [options]                  run; prints the usbmuxd address and a status line a second
//   devicesim [--control PATH | --socket PATH] COMMAND...   control a running simulator

#include "devicesim/elementary_stream.hpp"
#include "devicesim/simulator.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

using namespace devicesim;

namespace {

// Parses the arguments, then takes one of two roles. With a command, it sends the words as one
// line to a running simulator's control socket and turns the reply into an exit code. Otherwise it
// builds a Simulator, attaches the devices and starts a control thread, which passes lines from
// the socket and, if asked, standard input to runCommand while the main thread prints status. Both
// loops watch quitRequested, and main joins the thread before destroying the simulator it uses.
const char *kUsage = R"(usage: devicesim [options]
       devicesim [--control PATH | --socket PATH] COMMAND [ARGS...]

Runs a simulated usbmuxd with devices whose companion app streams H.264 and
AAC on port 2345, until SIGINT or SIGTERM (or the command "quit").

options:
  --socket PATH         usbmuxd socket (default: a new one in /tmp; the address is printed)
  --control PATH        control socket (default: the usbmuxd socket path + ".control")
  --device UDID[,NAME[,usb|network]]
                        a device to attach (repeatable; default: one USB device)
  --preset NAME         720p30 (default), 1080p30, 1080p60, 2160p30
  --size WxH  --fps N  --bitrate KBPS  --keyint FRAMES
  --pattern card|detailed
                        test picture below the frame number: colour bars (default) or a
                        moving, textured scene that codes at camera-like bit rates
  --tone HZ             tone frequency (default 1000)
  --marks               the tone only as a 50 ms burst at every whole second (sync marks)
  --clock-skew PERCENT  the device clock runs this much fast (negative: slow), audio and video
  --video-file PATH     H.264 Annex B file instead of the test picture
  --audio-file PATH     ADTS AAC file instead of the tone
  --no-video  --no-audio
  --fast                send as fast as possible instead of in real time
  --once                play files once instead of looping
  --stdin               also read commands from standard input
  --quiet               no status lines

commands (UDID may be left out when it is the first device):
  attach UDID [NAME] [usb|network]   detach UDID   reattach UDID
  usbmuxd on|off|hang                refuse UDID PORT on|off
  usbmuxd stop|start|restart [MS]    (the daemon exits; restart: back after MS, default 500, at most 60000)
  name UDID ok|error|hang            close UDID [mid|boundary]
  stall UDID on|off                  drip UDID on|off
  garbage UDID [BYTES]               huge UDID
  one-stream UDID on|off             (the app serves one stream at a time)
  storm UDID video|audio RATE [BYTES [MS]]  (RATE tiny packets a second between the stream's, in
                                     bursts MS apart, default 1; 0 ends it)
  list                               status          quit
)";

// Set by the quit command on the control thread or by main after a signal; atomic because each
// thread reads what the other may write.
std::atomic<bool> quitRequested{false};

struct Preset {
	const char *name;
	int width, height, fps, kbps;
};
constexpr Preset kPresets[] = {
	{"720p30", 1280, 720, 30, 4000},
	{"1080p30", 1920, 1080, 30, 8000},
	{"1080p60", 1920, 1080, 60, 12000},
	{"2160p30", 3840, 2160, 30, 20000},
};

// Splits at runs of white space and knows no quoting, so an argument cannot hold a space. A blank
// line gives an empty list.
std::vector<std::string> splitWords(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> out;
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

// Returns false for any other word, case included, and then leaves value as it was.
bool parseOnOff(const std::string &s, bool &value)
{
	if (s == "on" || s == "1" || s == "true") {
		value = true;
		return true;
	}
	if (s == "off" || s == "0" || s == "false") {
		value = false;
		return true;
	}
	return false;
}

// Runs one control command; returns the reply line.
std::string runCommand(Simulator &sim, const StreamConfig &stream, std::vector<std::string> words)
{
	if (words.empty())
		return "error: empty command";
	std::string cmd = words[0];
	words.erase(words.begin());

	if (cmd == "quit") {
		quitRequested = true;
		return "ok";
	}
	if (cmd == "list" || cmd == "status") {
		std::string out;
		for (const std::string &u : sim.attachedUdids())
			out += (out.empty() ? "" : " ") + u + "(" + std::to_string(sim.openSessions(u)) + " open)";
		return "ok " + out;
	}
	if (cmd == "usbmuxd") {
		const char *usage = "error: usbmuxd on|off|hang|stop|start|restart [MS]";
		if (words.size() == 1 && words[0] == "stop") {
			sim.stopUsbmuxd();
			return "ok";
		}
		if (words.size() == 1 && words[0] == "start") {
			sim.startUsbmuxd();
			return sim.usbmuxdRunning() ? "ok" : "error: cannot listen again";
		}
		if (!words.empty() && words.size() <= 2 && words[0] == "restart") {
			int downMs = words.size() == 2 ? std::atoi(words[1].c_str()) : 500;
			if (downMs < 0 || downMs > 60000 ||
			    (words.size() == 2 && words[1].find_first_not_of("0123456789") != std::string::npos))
				return usage;
			sim.stopUsbmuxd();
			std::this_thread::sleep_for(std::chrono::milliseconds(downMs));
			sim.startUsbmuxd();
			return sim.usbmuxdRunning() ? "ok" : "error: cannot listen again";
		}
		bool on = false;
		const bool hang = words.size() == 1 && words[0] == "hang";
		if (words.size() != 1 || (!hang && !parseOnOff(words[0], on)))
			return usage;
		// "on" lifts either fault; "off" and "hang" replace each other.
		sim.setUsbmuxdHung(hang);
		sim.setUsbmuxdAvailable(on || hang);
		return "ok";
	}
	if (cmd == "reattach" && !words.empty()) {
		// A detached device may come back: looked up among every device ever attached.
		const uint32_t handle = sim.reattach(words[0]);
		return handle ? "ok handle " + std::to_string(handle) : "error: no device " + words[0];
	}
	if (cmd == "attach") {
		if (words.empty() || words[0].size() > 43)
			return "error: attach UDID [NAME] [usb|network] (a UDID has up to 43 characters)";
		DeviceConfig d;
		d.udid = words[0];
		d.stream = stream;
		for (size_t i = 1; i < words.size(); i++) {
			if (words[i] == "usb")
				d.connection = ConnectionType::Usb;
			else if (words[i] == "network")
				d.connection = ConnectionType::Network;
			else
				d.name = words[i];
		}
		return "ok handle " + std::to_string(sim.attach(d));
	}

	// The rest act on a device: the first word when it names one, else the first device.
	std::vector<std::string> udids = sim.attachedUdids();
	std::string udid;
	if (!words.empty() && std::find(udids.begin(), udids.end(), words[0]) != udids.end()) {
		udid = words[0];
		words.erase(words.begin());
	} else if (cmd == "detach" || cmd == "reattach") {
		if (words.empty() && !udids.empty())
			udid = udids.front();
		else if (!words.empty())
			return "error: no device " + words[0];
	} else if (!udids.empty()) {
		udid = udids.front();
	}
	if (udid.empty())
		return "error: no device";

	bool on = false;
	if (cmd == "detach") {
		sim.detach(udid);
		return "ok";
	}
	if (cmd == "reattach")
		return "ok handle " + std::to_string(sim.reattach(udid));
	if (cmd == "refuse") {
		if (words.empty())
			return "error: refuse UDID PORT on|off";
		int port = std::atoi(words[0].c_str());
		if (words.size() > 1 && !parseOnOff(words[1], on))
			return "error: refuse UDID PORT on|off";
		if (words.size() == 1)
			on = true;
		sim.setPortRefused(udid, static_cast<uint16_t>(port), on);
		return "ok";
	}
	if (cmd == "name") {
		std::string mode = words.empty() ? "ok" : words[0];
		if (mode == "ok")
			sim.setNameReply(udid, NameReply::Name);
		else if (mode == "error")
			sim.setNameReply(udid, NameReply::Error);
		else if (mode == "hang")
			sim.setNameReply(udid, NameReply::NoReply);
		else
			return "error: name UDID ok|error|hang";
		return "ok";
	}
	if (cmd == "close") {
		bool mid = words.empty() || words[0] != "boundary";
		sim.closeStreams(udid, mid);
		return "ok";
	}
	if (cmd == "stall" || cmd == "drip") {
		if (words.size() != 1 || !parseOnOff(words[0], on))
			return "error: " + cmd + " UDID on|off";
		if (cmd == "stall")
			sim.setStalled(udid, on);
		else
			sim.setDrip(udid, on);
		return "ok";
	}
	if (cmd == "one-stream") {
		if (words.size() != 1 || !parseOnOff(words[0], on))
			return "error: one-stream UDID on|off";
		sim.setOneStreamAtATime(udid, on);
		return "ok";
	}
	if (cmd == "garbage") {
		size_t n = words.empty() ? 64 : static_cast<size_t>(std::strtoul(words[0].c_str(), nullptr, 10));
		sim.sendGarbage(udid, n);
		return "ok";
	}
	if (cmd == "huge") {
		sim.sendHugeHeader(udid);
		return "ok";
	}
	if (cmd == "storm") {
		if (words.size() < 2 || words.size() > 4 || (words[0] != "video" && words[0] != "audio"))
			return "error: storm UDID video|audio RATE [BYTES [MS]]";
		Storm storm;
		storm.type = words[0] == "video" ? kVideoPacketType : kAudioPacketType;
		storm.perSecond = static_cast<uint32_t>(std::strtoul(words[1].c_str(), nullptr, 10));
		if (words.size() >= 3)
			storm.payloadBytes = static_cast<uint32_t>(std::strtoul(words[2].c_str(), nullptr, 10));
		if (words.size() == 4)
			storm.intervalMs = static_cast<uint32_t>(std::strtoul(words[3].c_str(), nullptr, 10));
		if (storm.perSecond > 1'000'000 || storm.payloadBytes > 65536 || storm.intervalMs < 1 ||
		    storm.intervalMs > 1000)
			return "error: at most 1000000 packets a second of at most 65536 bytes, in bursts 1 to 1000 ms "
			       "apart";
		sim.setStorm(udid, storm);
		return "ok";
	}
	return "error: unknown command " + cmd;
}

sockaddr_un unixAddress(const std::string &path)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	// Copying at most one byte less than the array leaves the last byte of the zeroed struct
	// alone, so the path stays terminated even when it is cut short.
	std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
	return addr;
}

// The result is the exit code of the program: 0 for a reply that starts with "ok", 1 for any other
// or no reply, 2 when the socket cannot be reached.
int sendControl(const std::string &path, const std::vector<std::string> &words)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr = unixAddress(path);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
		std::cerr << "devicesim: cannot reach " << path << ": " << std::strerror(errno) << "\n";
		return 2;
	}
	std::string line;
	for (const std::string &w : words)
		line += (line.empty() ? "" : " ") + w;
	line += "\n";
	(void)!write(fd, line.data(), line.size());
	shutdown(fd, SHUT_WR);
	std::string reply;
	char buf[4096];
	pollfd p{fd, POLLIN, 0};
	// The server closes the connection after its reply, which makes read return 0 and ends the
	// loop. Each wait is limited to 5 seconds, so a silent server cannot block the caller for
	// ever.
	while (poll(&p, 1, 5000) > 0) {
		ssize_t r = read(fd, buf, sizeof(buf));
		if (r <= 0)
			break;
		reply.append(buf, static_cast<size_t>(r));
	}
	close(fd);
	std::cout << reply << std::flush;
	return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

// Serves the control socket (and standard input when asked) until quit.
// Owned and joined by main.
void controlLoop(Simulator &sim, const StreamConfig &stream, int listenFd, bool useStdin, std::mutex &commandMutex)
{
	std::string stdinLine;
	while (!quitRequested) {
		// poll skips an entry whose descriptor is negative, so -1 switches standard input off
		// without changing the array. The 100 ms limit bounds how long an idle loop takes to
		// notice quitRequested.
		pollfd fds[2] = {{listenFd, POLLIN, 0}, {useStdin ? 0 : -1, POLLIN, 0}};
		if (poll(fds, 2, 100) <= 0)
			continue;
		if (fds[0].revents & POLLIN) {
			int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			std::string line;
			char c;
			pollfd p{fd, POLLIN, 0};
			// Reads a byte at a time up to the newline, the end of input, 4096 characters or a
			// second of silence. Whatever arrived by then is run as the command, and an empty line
			// gets an error reply.
			while (line.size() < 4096 && poll(&p, 1, 1000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
				line += c;
			std::string reply;
			{
				std::lock_guard lock(commandMutex);
				reply = runCommand(sim, stream, splitWords(line)) + "\n";
			}
			(void)!write(fd, reply.data(), reply.size());
			close(fd);
		}
		if (fds[1].revents & (POLLIN | POLLHUP)) {
			char buf[256];
			ssize_t r = read(0, buf, sizeof(buf));
			if (r <= 0) {
				// At end of input poll would report the descriptor ready again at once, and the
				// loop would spin. The control socket is still served.
				useStdin = false;
				continue;
			}
			stdinLine.append(buf, static_cast<size_t>(r));
			size_t nl;
			// One read may bring several lines or only part of one; the unfinished rest waits in
			// stdinLine for the next read.
			while ((nl = stdinLine.find('\n')) != std::string::npos) {
				std::string line = stdinLine.substr(0, nl);
				stdinLine.erase(0, nl + 1);
				if (splitWords(line).empty())
					continue;
				std::lock_guard lock(commandMutex);
				std::cout << runCommand(sim, stream, splitWords(line)) << std::endl;
			}
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	std::string socketPath, controlPath;
	std::vector<DeviceConfig> devices;
	StreamConfig stream;
	bool useStdin = false, quiet = false;
	std::vector<std::string> command;

	// Takes the value after option i and moves i onto it, so the parsing loop does not see the
	// value as an option of its own. Exits with 2 when the arguments end first.
	auto need = [&](int &i) -> std::string {
		if (i + 1 >= argc) {
			std::cerr << "devicesim: " << argv[i] << " needs a value\n" << kUsage;
			std::exit(2);
		}
		return argv[++i];
	};
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// The first word that is not an option starts the command, and everything after it belongs
		// to the command, even words with dashes. Options such as --control must therefore come
		// before it.
		if (!command.empty() || (a.rfind("--", 0) != 0 && a != "-h")) {
			command.push_back(a);
		} else if (a == "-h" || a == "--help") {
			std::cout << kUsage;
			return 0;
		} else if (a == "--socket") {
			socketPath = need(i);
		} else if (a == "--control") {
			controlPath = need(i);
		} else if (a == "--device") {
			std::string deviceArg = need(i);
			DeviceConfig d;
			std::vector<std::string> parts;
			std::stringstream ss(deviceArg);
			for (std::string p; std::getline(ss, p, ',');)
				parts.push_back(p);
			d.udid = parts.empty() ? "" : parts[0];
			// An empty name keeps the default, so "X,,network" changes only the connection.
			if (parts.size() > 1 && !parts[1].empty())
				d.name = parts[1];
			if (parts.size() > 2)
				d.connection = parts[2] == "network" ? ConnectionType::Network : ConnectionType::Usb;
			devices.push_back(d);
		} else if (a == "--preset") {
			std::string name = need(i);
			const Preset *found = nullptr;
			for (const Preset &p : kPresets) {
				if (name == p.name)
					found = &p;
			}
			if (!found) {
				std::cerr << "devicesim: unknown preset " << name << "\n";
				return 2;
			}
			stream.width = found->width;
			stream.height = found->height;
			stream.fps = found->fps;
			stream.bitrateKbps = found->kbps;
			// One keyframe a second, for example every 60 frames for 1080p60. Options apply in
			// order, so --fps after --preset changes the rate but leaves this interval, and a
			// preset given later overwrites both.
			stream.keyframeInterval = found->fps;
		} else if (a == "--size") {
			std::string s = need(i);
			if (std::sscanf(s.c_str(), "%dx%d", &stream.width, &stream.height) != 2) {
				std::cerr << "devicesim: --size WxH\n";
				return 2;
			}
		} else if (a == "--fps") {
			stream.fps = std::atoi(need(i).c_str());
		} else if (a == "--bitrate") {
			stream.bitrateKbps = std::atoi(need(i).c_str());
		} else if (a == "--keyint") {
			stream.keyframeInterval = std::atoi(need(i).c_str());
		} else if (a == "--pattern") {
			std::string name = need(i);
			if (name != "card" && name != "detailed") {
				std::cerr << "devicesim: --pattern card|detailed\n";
				return 2;
			}
			stream.pattern = name == "card" ? PatternStyle::Card : PatternStyle::Detailed;
		} else if (a == "--tone") {
			stream.toneHz = std::atof(need(i).c_str());
		} else if (a == "--marks") {
			stream.toneMarks = true;
		} else if (a == "--clock-skew") {
			// A faster clock shortens the due times: 25 percent gives 1 / 1.25 = 0.8, and -20
			// percent gives 1 / 0.8 = 1.25.
			stream.paceScale = 1.0 / (1.0 + std::atof(need(i).c_str()) / 100.0);
		} else if (a == "--video-file") {
			stream.video = StreamConfig::Video::File;
			stream.videoFile = need(i);
		} else if (a == "--audio-file") {
			stream.audio = StreamConfig::Audio::File;
			stream.audioFile = need(i);
		} else if (a == "--no-video") {
			stream.video = StreamConfig::Video::None;
		} else if (a == "--no-audio") {
			stream.audio = StreamConfig::Audio::None;
		} else if (a == "--fast") {
			stream.realtime = false;
		} else if (a == "--once") {
			stream.loop = false;
		} else if (a == "--stdin") {
			useStdin = true;
		} else if (a == "--quiet") {
			quiet = true;
		} else {
			std::cerr << "devicesim: unknown option " << a << "\n" << kUsage;
			return 2;
		}
	}

	if (!command.empty()) {
		if (controlPath.empty() && socketPath.empty()) {
			std::cerr << "devicesim: a command needs --control PATH or --socket PATH\n";
			return 2;
		}
		// Uses the same ".control" suffix that a simulator started without --control adds to its
		// socket path, so --socket alone is enough to find it.
		return sendControl(controlPath.empty() ? socketPath + ".control" : controlPath, command);
	}
	// Checked after all options are read. This also catches text that is not a number, which atoi
	// turns into 0.
	if (stream.width <= 0 || stream.height <= 0 || stream.fps <= 0 || stream.bitrateKbps <= 0 ||
	    stream.keyframeInterval <= 0) {
		std::cerr << "devicesim: size, fps, bit rate and keyframe interval must be positive\n";
		return 2;
	}

	av_log_set_level(AV_LOG_ERROR);
	// Signals are taken by sigtimedwait in the main loop; block them in every thread.
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	// Must come before the Simulator and the control thread are created, since a new thread
	// inherits the signal mask of its creator.
	pthread_sigmask(SIG_BLOCK, &signals, nullptr);
	// A client that hangs up early then makes a write fail instead of ending the process.
	signal(SIGPIPE, SIG_IGN);

	std::unique_ptr<Simulator> sim;
	try {
		sim = std::make_unique<Simulator>(socketPath);
	} catch (const std::exception &e) {
		std::cerr << e.what() << "\n";
		return 1;
	}
	if (controlPath.empty())
		controlPath = sim->socketPath() + ".control";
	int controlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr = unixAddress(controlPath);
	// bind fails if the path already exists, so a socket file left by an earlier run has to go
	// first.
	unlink(controlPath.c_str());
	if (controlFd < 0 || bind(controlFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
	    listen(controlFd, 8) < 0) {
		std::cerr << "devicesim: cannot listen on " << controlPath << ": " << std::strerror(errno) << "\n";
		return 1;
	}

	// All UDIDs are checked before the first attach, so a bad one stops the start with no device
	// attached.
	for (const DeviceConfig &d : devices) {
		if (d.udid.empty() || d.udid.size() > 43) {
			std::cerr << "devicesim: a UDID has 1 to 43 characters: \"" << d.udid << "\"\n";
			return 2;
		}
	}
	if (devices.empty()) {
		DeviceConfig d;
		d.udid = "00008030-0001A2B3C4D5E6F7";
		devices.push_back(d);
	}
	std::mutex commandMutex;
	for (DeviceConfig &d : devices) {
		// Copied only now, so stream options count for every device even when they follow its
		// --device on the command line.
		d.stream = stream;
		uint32_t handle = sim->attach(d);
		std::cout << "devicesim: attached " << d.udid << " \"" << d.name << "\" "
			  << (d.connection == ConnectionType::Usb ? "USB" : "Network") << " handle " << handle << "\n";
	}
	std::cout << "devicesim: stream " << stream.width << "x" << stream.height << "@" << stream.fps << " "
		  << stream.bitrateKbps << " kbit/s, " << (stream.realtime ? "real time" : "as fast as possible")
		  << "\n";
	std::cout << "devicesim: USBMUXD_SOCKET_ADDRESS=" << sim->usbmuxdAddress() << "\n";
	std::cout << "devicesim: control socket " << controlPath << std::endl;

	std::thread control([&] { controlLoop(*sim, stream, controlFd, useStdin, commandMutex); });

	// Status once a second: per device, the packets and frames sent in the last second.
	std::map<std::string, std::pair<uint64_t, uint64_t>> last; // udid -> (video, audio) packets
	std::map<std::string, uint64_t> lastBytes;
	timespec second{1, 0};
	while (!quitRequested) {
		// Serves as both the signal wait and the one-second tick: it returns -1 on time-out, and
		// the status line follows. A quit command is noticed when this wait ends.
		int sig = sigtimedwait(&signals, nullptr, &second);
		if (sig == SIGINT || sig == SIGTERM)
			break;
		if (quiet)
			continue;
		std::map<std::string, std::tuple<uint64_t, uint64_t, uint64_t, int>> now;
		// Closed sessions are added in as well, so the totals do not drop when a stream ends and
		// the unsigned differences below do not wrap.
		for (const StreamSession &s : sim->sessions()) {
			auto &[v, a, b, open] = now[s.udid];
			v += s.videoPackets;
			a += s.audioPackets;
			b += s.bytesSent;
			open += s.closed ? 0 : 1;
		}
		std::ostringstream line;
		line << "devicesim:";
		for (const std::string &u : sim->attachedUdids()) {
			// Indexing creates zeros for a device without sessions, so it still gets its entry in
			// the line.
			auto [v, a, b, open] = now[u];
			auto [lv, la] = last[u];
			// Bytes since the previous line to kilobits: 500000 bytes give 500000 * 8 / 1000 =
			// 4000. On a device's first line the previous values are 0.
			double kbps = static_cast<double>(b - lastBytes[u]) * 8 / 1000;
			line << " " << u << " open " << open << " packets " << (v + a) << " video " << v << " audio "
			     << a << " fps " << (v - lv) << " kbit/s " << static_cast<uint64_t>(kbps) << ";";
			last[u] = {v, a};
			lastBytes[u] = b;
		}
		std::cout << line.str() << std::endl;
	}
	// After a signal the flag is still false, and without setting it the join would never return.
	// The thread uses both the listening socket and the simulator, so these are released only
	// after the join.
	quitRequested = true;
	control.join();
	close(controlFd);
	unlink(controlPath.c_str());
	sim.reset();
	return 0;
}
