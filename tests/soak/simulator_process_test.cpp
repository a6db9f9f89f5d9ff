// SPDX-License-Identifier: GPL-2.0-or-later
// The soak's simulator in a process of its own: driven through the socket
// pair, seen through the real libusbmuxd, and a simulator process that dies,
// hangs or loses its parent.

#include "simulator/simulator_process.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <usbmuxd.h>
}

using namespace std::chrono_literals;
using soak::Clock;
using soak::SimulatorProcess;

namespace {

devicesim::DeviceConfig device(const std::string &udid)
{
	devicesim::DeviceConfig config;
	config.udid = udid;
	config.name = "Phone " + udid;
	config.stream.width = 320;
	config.stream.height = 180;
	config.stream.bitrateKbps = 300;
	config.stream.toneHz = 700;
	return config;
}

const std::vector<devicesim::DeviceConfig> kDevices = {device("00008110-0000000000000A01"),
						       device("00008110-0000000000000A02")};

// The UDIDs libusbmuxd lists, in order; empty when the list call fails.
std::optional<std::vector<std::string>> listed()
{
	usbmuxd_device_info_t *list = nullptr;
	const int count = usbmuxd_get_device_list(&list);
	if (count < 0)
		return std::nullopt;
	std::vector<std::string> udids;
	for (int i = 0; i < count; ++i)
		udids.emplace_back(list[i].udid);
	usbmuxd_device_list_free(&list);
	return udids;
}

uint32_t handleOf(const std::string &udid)
{
	usbmuxd_device_info_t info{};
	return usbmuxd_get_device_by_udid(udid.c_str(), &info) > 0 ? info.handle : 0;
}

// What one read of a stream socket (non-blocking, as libusbmuxd makes it) gives: bytes, 0 at its end, -1 for none yet.
ssize_t readSome(int fd)
{
	uint8_t buffer[65536];
	const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
	return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : n;
}

bool processGone(pid_t pid)
{
	// Gone, or a zombie left for a parent that does not reap it.
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	if (!std::getline(stat, line))
		return true;
	const auto close = line.rfind(')');
	return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class Failures {
public:
	SimulatorProcess::FailureHandler handler()
	{
		return [this](const std::string &message) {
			std::lock_guard lock(mutex);
			messages.push_back(message);
		};
	}
	std::vector<std::string> all()
	{
		std::lock_guard lock(mutex);
		return messages;
	}

private:
	std::mutex mutex;
	std::vector<std::string> messages;
};

} // namespace

TEST(SoakSimulatorProcess, DrivesTheDevicesSeenThroughLibusbmuxd)
{
	SimulatorProcess sim(kDevices);
	ASSERT_TRUE(sim.ok()) << sim.error();
	Failures failures;
	sim.setFailureHandler(failures.handler());
	ASSERT_GT(sim.pid(), 0);
	EXPECT_NE(sim.pid(), getpid());
	setenv("USBMUXD_SOCKET_ADDRESS", sim.usbmuxdAddress().c_str(), 1);

	const std::string first = kDevices[0].udid, second = kDevices[1].udid;
	EXPECT_EQ(listed(), (std::vector<std::string>{first, second})) << "attached when the process starts";
	sim.detach(first);
	EXPECT_EQ(listed(), (std::vector<std::string>{second}));
	sim.reattach(first);
	EXPECT_EQ(listed(), (std::vector<std::string>{second, first}));
	sim.setUsbmuxdAvailable(false);
	EXPECT_EQ(listed(), std::nullopt);
	sim.setUsbmuxdAvailable(true);
	EXPECT_EQ(listed()->size(), 2u);

	// A stream through the real libusbmuxd: counted by the simulator, closed by it.
	EXPECT_EQ(sim.openSessions(second), 0u);
	const uint32_t handle = handleOf(second);
	ASSERT_NE(handle, 0u);
	const int fd = usbmuxd_connect(handle, devicesim::kAppPort);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(testsupport::waitUntil([&] { return sim.openSessions(second) == 1; }, 5000ms));
	EXPECT_EQ(sim.openSessions(first), 0u);
	EXPECT_TRUE(testsupport::waitUntil([&] { return readSome(fd) > 0; }, 5000ms)) << "the app streams";
	sim.closeStreams(second, false);
	EXPECT_TRUE(testsupport::waitUntil([&] { return readSome(fd) == 0; }, 5000ms)) << "closed by the simulator";
	usbmuxd_disconnect(fd);

	// The tone encoders live in the simulator's process; a large payload crosses the pair.
	const std::vector<uint8_t> adts = sim.toneFrame(first);
	ASSERT_GT(adts.size(), 7u);
	EXPECT_EQ(adts[0], 0xff);
	EXPECT_EQ(adts[1] & 0xf0, 0xf0);
	sim.sendRaw(first, std::vector<uint8_t>(32u << 20));
	EXPECT_EQ(sim.openSessions(first), 0u) << "still answering after 32 MiB";
	EXPECT_TRUE(sim.alive());
	EXPECT_TRUE(failures.all().empty()) << failures.all().front();
}

// Each call is bounded: a process that dies or hangs is reported once, with
// how it ended, and the calls after it return at once.
TEST(SoakSimulatorProcess, ReportsAProcessThatDiesOrHangs)
{
	struct Case {
		const char *name;
		int signal;
		const char *says;
	};
	for (const Case &c : {Case{"killed", SIGKILL, "killed by signal 9"}, Case{"stopped", SIGSTOP, "hung"},
			      Case{"aborted", SIGABRT, "killed by signal 6"}}) {
		SCOPED_TRACE(c.name);
		const auto bound = 1500ms;
		Failures failures;
		{
			SimulatorProcess sim(kDevices, bound, 2000ms);
			ASSERT_TRUE(sim.ok()) << sim.error();
			sim.setFailureHandler(failures.handler());
			EXPECT_EQ(sim.openSessions(kDevices[0].udid), 0u);
			ASSERT_EQ(kill(sim.pid(), c.signal), 0);
			const auto before = Clock::now();
			sim.detach(kDevices[0].udid);
			EXPECT_LT(Clock::now() - before, bound + 3000ms) << "the call waits no longer than its bound";
			EXPECT_FALSE(sim.alive());
			const auto after = Clock::now();
			sim.reattach(kDevices[0].udid);
			EXPECT_TRUE(sim.toneFrame(kDevices[0].udid).empty());
			EXPECT_LT(Clock::now() - after, 100ms) << "later calls do not wait";
			const auto messages = failures.all();
			ASSERT_EQ(messages.size(), 1u);
			EXPECT_NE(messages[0].find("detach"), std::string::npos) << messages[0];
			EXPECT_NE(messages[0].find(c.says), std::string::npos) << messages[0];
		}
		EXPECT_EQ(failures.all().size(), 1u) << "not reported again when reaped";
	}
}

TEST(SoakSimulatorProcess, ReportsAProcessEndingWhileIdle)
{
	Failures failures;
	SimulatorProcess sim(kDevices);
	ASSERT_TRUE(sim.ok()) << sim.error();
	sim.setFailureHandler(failures.handler());
	ASSERT_EQ(kill(sim.pid(), SIGKILL), 0);
	EXPECT_TRUE(testsupport::waitUntil([&] { return !sim.alive(); }, 5000ms));
	const auto messages = failures.all();
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_NE(messages[0].find("killed by signal 9"), std::string::npos) << messages[0];
	EXPECT_NE(messages[0].find("during the run"), std::string::npos) << messages[0];
}

// The simulator's process goes with the soak's, however that one ends: a
// crash closes the socket too, but a simulator that hangs reads nothing.
TEST(SoakSimulatorProcess, EndsWithItsParent)
{
	struct Case {
		const char *name;
		bool crash;
		bool simulatorHangs;
	};
	for (const Case &c : {Case{"the parent ends normally", false, false}, Case{"the parent crashes", true, false},
			      Case{"the parent crashes while the simulator hangs", true, true}}) {
		SCOPED_TRACE(c.name);
		int pipe[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pipe), 0);
		const pid_t parent = fork();
		ASSERT_GE(parent, 0);
		if (parent == 0) {
			close(pipe[0]);
			auto *sim = new SimulatorProcess(kDevices);
			const pid_t child = sim->ok() ? sim->pid() : -1;
			if (!sim->ok())
				fprintf(stderr, "%s\n", sim->error().c_str());
			(void)!write(pipe[1], &child, sizeof(child));
			char go;
			(void)!read(pipe[1], &go, 1);
			if (c.simulatorHangs)
				kill(child, SIGSTOP);
			if (c.crash)
				raise(SIGKILL);
			delete sim;
			_exit(0);
		}
		close(pipe[1]);
		pid_t child = -1;
		ASSERT_EQ(read(pipe[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
		ASSERT_GT(child, 0);
		EXPECT_FALSE(processGone(child));
		(void)!write(pipe[0], "g", 1);
		close(pipe[0]);
		int status = 0;
		ASSERT_EQ(waitpid(parent, &status, 0), parent);
		EXPECT_EQ(c.crash, WIFSIGNALED(status));
		EXPECT_TRUE(testsupport::waitUntil([&] { return processGone(child); }, 10000ms))
			<< "simulator process " << child << " outlived its parent";
		if (!processGone(child))
			kill(child, SIGKILL);
	}
}
