// SPDX-License-Identifier: GPL-2.0-or-later
// The devicesim program as the demo runs it: a child process serving
// devices, controlled from the command line and from standard input.

#include "stream_client.hpp"
#include "support/command.hpp"
#include "support/wait.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <usbmuxd.h>

// Runs the simulator program as a child process and checks it from outside, through the
// libimobiledevice command-line tools, libusbmuxd and StreamClient. Program owns the child, its
// pipes and a reader thread that gathers output lines for waitForLine(). The tests wait for a
// start-up line before they connect, with USBMUXD_SOCKET_ADDRESS pointing this process and the
// tools it starts at the child's socket. The first test drives a table of control commands, then
// standard input; the second checks the exit on SIGTERM.
extern char **environ;

using namespace std::chrono_literals;
using devicesimtest::StreamClient;

namespace {

const std::string kUdid = "00008030-0019283746ABCDEF";
const std::string kSecond = "00008030-0000000000000002";
const std::string kNetwork = "NETWORK-0000000003";

using testsupport::runCommand;

// The program as a child process with its standard input and output on
// pipes. The reader thread collects the output lines; the destructor ends
// the child (SIGTERM) if it still runs and joins the reader.
class Program {
public:
	explicit Program(std::vector<std::string> args)
	{
		int in[2], out[2];
		// Close-on-exec keeps the parent's pipe ends out of the child, while the dup2 copies at 0
		// and 1 stay open. Otherwise the child would hold a write end of its own standard input
		// and never see end of file there.
		EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
		EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, in[0], 0);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		args.insert(args.begin(), DEVICESIM_PROGRAM);
		// The pointers refer to the strings in args, so the program path has to be inserted before
		// this; a later insertion could move them.
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		EXPECT_EQ(posix_spawn(&pid, DEVICESIM_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
		posix_spawn_file_actions_destroy(&actions);
		// The parent drops the child's ends; while it held the write end of the output pipe, the
		// reader would never get end of file and the join in the destructor would hang.
		close(in[0]);
		close(out[1]);
		input = in[1];
		reader = std::thread([this, fd = out[0]] {
			std::string partial;
			char buf[1024];
			ssize_t n;
			while ((n = read(fd, buf, sizeof(buf))) > 0) {
				partial.append(buf, static_cast<size_t>(n));
				size_t nl;
				// A read can stop in mid-line: "ab\ncd" stores "ab" and leaves "cd" in partial for
				// the next read.
				while ((nl = partial.find('\n')) != std::string::npos) {
					std::lock_guard lock(m);
					lines.push_back(partial.substr(0, nl));
					partial.erase(0, nl + 1);
				}
			}
			close(fd);
		});
	}

	~Program()
	{
		if (pid > 0 && !exited) {
			kill(pid, SIGTERM);
			wait(5000ms);
		}
		// wait() sets exited once the child is reaped, so no signal goes to a process id that may
		// have been reused. SIGKILL cannot be caught, which lets the blocking waitpid() return.
		if (pid > 0 && !exited) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		close(input);
		reader.join();
	}

	void terminate() { kill(pid, SIGTERM); }

	void send(const std::string &line) { (void)!write(input, line.data(), line.size()); }

	// Waits for the child to exit; its exit status, or -1 on a time-out.
	int wait(std::chrono::milliseconds timeout)
	{
		testsupport::waitUntil(
			[&] {
				int s = 0;
				if (waitpid(pid, &s, WNOHANG) == pid) {
					exited = true;
					// A death by signal gives 128 plus its number, so 143 for SIGTERM (15). The
					// result is stored because a child can be reaped only once; later calls return
					// it from here.
					status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
				}
				return exited;
			},
			timeout);
		return exited ? status : -1;
	}

	// The groups of the next output line that matches (the whole line first), waiting for it.
	std::optional<std::vector<std::string>> waitForLine(const std::regex &re, std::chrono::milliseconds timeout)
	{
		std::optional<std::vector<std::string>> found;
		testsupport::waitUntil(
			[&] {
				std::lock_guard lock(m);
				// seen moves past each line examined, matching or not, so a later call looks only
				// at newer output. Waiting for lines out of order would lose the earlier ones.
				while (seen < lines.size()) {
					const std::string &line = lines[seen++];
					std::smatch match;
					if (std::regex_search(line, match, re)) {
						found.emplace(match.begin(), match.end());
						return true;
					}
				}
				return false;
			},
			timeout);
		return found;
	}

private:
	pid_t pid = -1;
	int input = -1;
	bool exited = false;
	int status = -1;
	std::thread reader;
	std::mutex m;
	std::vector<std::string> lines;
	size_t seen = 0;
};

std::string socketPath()
{
	// The process id keeps test processes that run side by side off each other's socket.
	return ::testing::TempDir() + "devicesim-program-" + std::to_string(getpid()) + ".sock";
}

} // namespace

TEST(DevicesimProgram, ServesDevicesAndTakesCommands)
{
	const std::string sock = socketPath();
	setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sock).c_str(), 1);
	Program program({"--socket", sock, "--device", kUdid + ",Phone One", "--device", kNetwork + ",Net,network",
			 "--size", "320x240", "--fps", "30", "--stdin"});
	ASSERT_TRUE(program.waitForLine(std::regex("^devicesim: control socket "), 10000ms));
	EXPECT_EQ(runCommand("idevice_id -l"), kUdid + "\n");
	EXPECT_EQ(runCommand("ideviceinfo -s -k DeviceName -u " + kUdid), "Phone One\n");

	const std::string ctl = std::string(DEVICESIM_PROGRAM) + " --socket " + sock + " ";
	struct Case {
		std::string command;
		int exitStatus;
		std::string reply; // prefix of the reply line
		std::function<void()> check;
	};
	// The cases run in order against one simulator and lean on each other: "usbmuxd on" undoes
	// "usbmuxd off", and kSecond, attached first, is what the later detach and reattach act on.
	const std::vector<Case> cases = {
		{"attach " + kSecond + " Second", 0, "ok handle ",
		 [&] {
			 EXPECT_EQ(runCommand("idevice_id -l"), kUdid + "\n" + kSecond + "\n");
		 }},
		{"usbmuxd off", 0, "ok",
		 [] {
			 usbmuxd_device_info_t *list = nullptr;
			 EXPECT_LT(usbmuxd_get_device_list(&list), 0);
		 }},
		{"usbmuxd on", 0, "ok",
		 [&] {
			 EXPECT_NE(devicesimtest::handleOf(kUdid), 0u);
		 }},
		{"usbmuxd stop", 0, "ok",
		 [&] {
			 EXPECT_FALSE(std::filesystem::exists(sock)) << "the daemon's socket stays";
			 usbmuxd_device_info_t *list = nullptr;
			 EXPECT_LT(usbmuxd_get_device_list(&list), 0);
		 }},
		{"usbmuxd start", 0, "ok",
		 [&] {
			 EXPECT_NE(devicesimtest::handleOf(kUdid), 0u);
		 }},
		{"usbmuxd restart 100", 0, "ok",
		 [&] {
			 EXPECT_TRUE(StreamClient(kUdid).connected());
		 }},
		{"usbmuxd restart soon", 1, "error: usbmuxd on|off|hang|stop|start|restart [MS]",
		 [] {
		 }},
		{"refuse " + kUdid + " 2345 on", 0, "ok",
		 [&] {
			 // -111 is -ECONNREFUSED on Linux; a device missing from the list would give
			 // StreamClient's own -19 instead.
			 EXPECT_EQ(StreamClient(kUdid).connectResult(), -111);
		 }},
		{"refuse " + kUdid + " 2345 off", 0, "ok",
		 [&] {
			 EXPECT_TRUE(StreamClient(kUdid).connected());
		 }},
		{"name " + kUdid + " error", 0, "ok",
		 [&] {
			 EXPECT_EQ(runCommand("ideviceinfo -s -k DeviceName -u " + kUdid + " 2>/dev/null"), "");
		 }},
		{"name ok", 0, "ok",
		 [&] {
			 EXPECT_EQ(runCommand("ideviceinfo -s -k DeviceName -u " + kUdid), "Phone One\n");
		 }},
		{"detach " + kSecond, 0, "ok",
		 [&] {
			 EXPECT_EQ(runCommand("idevice_id -l"), kUdid + "\n");
		 }},
		// A detached device comes back under a new handle.
		{"reattach " + kSecond, 0, "ok handle ",
		 [&] {
			 EXPECT_EQ(runCommand("idevice_id -l"), kUdid + "\n" + kSecond + "\n");
		 }},
		{"detach " + kSecond, 0, "ok",
		 [&] {
			 EXPECT_EQ(runCommand("idevice_id -l"), kUdid + "\n");
		 }},
		{"reattach 00008030-NEVERATTACHED", 1, "error: no device 00008030-NEVERATTACHED",
		 [] {
		 }},
		{"usbmuxd hang", 0, "ok",
		 [&] {
			 // The list waits for an answer that does not come, until the daemon is back.
			 auto listing = std::async(std::launch::async, [] {
				 usbmuxd_device_info_t *list = nullptr;
				 const int count = usbmuxd_get_device_list(&list);
				 if (count >= 0)
					 usbmuxd_device_list_free(&list);
				 return count;
			 });
			 // The listing runs on its own thread so that the test can see it blocked and then
			 // release it with a second command. Without "usbmuxd on" the check could not end
			 // while the call hung, as the future's destructor waits for it.
			 EXPECT_EQ(listing.wait_for(300ms), std::future_status::timeout);
			 int status = -1;
			 EXPECT_EQ(runCommand(ctl + "usbmuxd on", &status).rfind("ok", 0), 0u);
			 EXPECT_EQ(listing.wait_for(2000ms), std::future_status::ready);
			 EXPECT_EQ(status, 0);
		 }},
		{"frobnicate", 1, "error: unknown command frobnicate",
		 [] {
		 }},
	};
	for (const Case &c : cases) {
		int status = -1;
		std::string reply = runCommand(ctl + c.command, &status);
		EXPECT_EQ(status, c.exitStatus) << c.command;
		EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.command << " replied " << reply;
		c.check();
	}

	// A client streaming shows in the status line.
	{
		StreamClient client(kUdid);
		ASSERT_TRUE(client.connected());
		std::regex status("^devicesim: " + kUdid + " open 1 packets \\d+ video \\d+ audio \\d+ fps (\\d+)");
		bool streaming = false;
		auto end = std::chrono::steady_clock::now() + 10s;
		while (!streaming && std::chrono::steady_clock::now() < end) {
			// Short reads alternate with short waits, so the stream is drained while status lines
			// are checked; the packets are thrown away to keep the buffer small.
			client.readPackets(1, 100ms);
			client.takePackets();
			auto m = program.waitForLine(status, 100ms);
			streaming = m && std::stoi((*m)[1]) >= 10;
		}
		EXPECT_TRUE(streaming) << "a status line with the frame rate";
	}

	// Commands on standard input.
	program.send("detach " + kUdid + "\n");
	// No reply is read for this command, so the list is polled until kUdid is gone. kSecond was
	// detached earlier and the network device is not listed by -l, so the list ends up empty.
	EXPECT_TRUE(testsupport::waitUntil([&] { return runCommand("idevice_id -l").empty(); }, 5000ms));
	program.send("quit\n");
	EXPECT_EQ(program.wait(5000ms), 0);
}

TEST(DevicesimProgram, EndsCleanlyOnSigterm)
{
	const std::string sock = socketPath();
	Program program({"--socket", sock, "--size", "320x240", "--quiet"});
	ASSERT_TRUE(program.waitForLine(std::regex("^devicesim: USBMUXD_SOCKET_ADDRESS=UNIX:" + sock), 10000ms));
	setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sock).c_str(), 1);
	StreamClient client("00008030-0001A2B3C4D5E6F7"); // the default device
	ASSERT_TRUE(client.connected());
	ASSERT_GE(client.readPackets(1, 5000ms).size(), 1u);
	program.terminate();
	// Status 0 rather than 143 shows that the program handled the signal and exited by itself,
	// with a client still connected.
	EXPECT_EQ(program.wait(5000ms), 0);
	EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the socket is removed";
}
