// SPDX-License-Identifier: GPL-2.0-or-later
#include "simulator_process.hpp"

#include "simulator_method.hpp"
#include "simulator_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace soak {

namespace {

// ThreadSanitizer runs a thread of its own (and takes care of fork itself).
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif
#else
constexpr int kRuntimeThreads = 0;
#endif

// Reads the kernel's count for this process. Without a Threads line it returns 0, which the
// constructor's check lets through.
int threadCount()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("Threads:", 0) == 0)
			return std::stoi(line.substr(8));
	return 0;
}

// The simulator process: runs the server until the soak closes its end.
[[noreturn]] void serve(int fd, pid_t parent, const std::vector<devicesim::DeviceConfig> &devices)
{
	// The kernel sends this signal when the thread that forked ends, so the thread constructing
	// SimulatorProcess has to outlive the simulator's use.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent) // the soak went before the line above took effect
		_exit(1);
	prctl(PR_SET_NAME, "soak-simulator");
	// Ctrl-C is the soak's to handle: it ends the run, then closes its end.
	signal(SIGINT, SIG_IGN);
	const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (devnull >= 0) {
		dup2(devnull, STDOUT_FILENO);
		close(devnull);
	}
	int code = 0;
	{
		// The scope destroys the server before _exit, which runs no destructors. _exit also skips
		// the exit handlers and stdio buffers copied from the soak.
		SimulatorServer server(RpcChannel(fd), devices);
		code = server.run();
	}
	_exit(code);
}

std::string udidOf(const std::string &udid)
{
	return "(" + udid + ")";
}

} // namespace

// Forks the server and waits for its first message. Every early return leaves started false and
// the reason in startError; a child already forked stays in child for the destructor to reap.
SimulatorProcess::SimulatorProcess(const std::vector<devicesim::DeviceConfig> &devices, Ms callBound, Ms exitBound)
	: callBound(callBound), exitBound(exitBound)
{
	// One thread is the caller's own: 2 are refused in a plain build, but pass under
	// ThreadSanitizer, where 3 are refused.
	if (const int threads = threadCount(); threads > 1 + kRuntimeThreads) {
		startError = "the simulator process must be started before any thread (" + std::to_string(threads) +
			     " threads run)";
		return;
	}
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
		startError = std::string("socketpair: ") + strerror(errno);
		return;
	}
	fflush(nullptr); // nothing buffered is written twice
	// Taken before the fork, so the child can tell whether it has already been handed to another
	// parent.
	const pid_t parent = getpid();
	child = fork();
	if (child < 0) {
		startError = std::string("fork: ") + strerror(errno);
		close(pair[0]);
		close(pair[1]);
		return;
	}
	if (child == 0) {
		// If the child kept a copy of the soak's end, its own read would never meet the end of the
		// stream once the soak closes.
		close(pair[0]);
		serve(pair[1], parent, devices);
	}
	// Likewise here: with this copy open, a child that died early would go unnoticed until
	// kStartBound had passed.
	close(pair[1]);
	channel = RpcChannel(pair[0]);

	const auto hello = channel.receive(Clock::now() + kStartBound);
	std::unique_lock lock(mutex);
	if (!hello) {
		startError = "the simulator process did not come up: " + channel.error();
		// The wait gives a child that closed its socket while dying time to become reapable, so
		// that the error can say how it ended.
		if (reap(Ms(1000)))
			startError += "; it " + describeEnd();
		failed = true;
		return;
	}
	RpcReader in(*hello);
	uint8_t up = 0;
	std::string text;
	// The text is read before up is tested, so that on a 0 it already holds the server's reason
	// for the message below.
	if (!in.u8(up) || !in.str(text) || !up) {
		startError = "the simulator process did not come up: " + (text.empty() ? "a bad first message" : text);
		failed = true;
		return;
	}
	address = text;
	started = true;
}

SimulatorProcess::~SimulatorProcess()
{
	std::unique_lock lock(mutex);
	// Closed before the wait: the server ends only when its read does, so reaping first would use
	// up the whole exit bound.
	channel.close(); // the server's next read meets the end and it returns
	if (child <= 0 || reaped)
		return;
	if (!reap(exitBound)) {
		fprintf(stderr, "soak: the simulator process (pid %d) did not end within %.1f s; killed\n", child,
			static_cast<double>(exitBound.count()) / 1000.0);
		// SIGKILL cannot be ignored, so the wait below needs no bound. The status then reads as
		// killed by signal 9, which the handler is told as well.
		kill(child, SIGKILL);
		while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
		}
		reaped = true;
	}
	// A failure already reported (a hang, an early end) is not reported twice.
	if (const std::string end = describeEnd(); !end.empty() && !failed && onFailure) {
		auto handler = onFailure;
		lock.unlock();
		handler("the simulator process " + end + " at the end");
	}
}

void SimulatorProcess::setFailureHandler(FailureHandler handler)
{
	std::lock_guard lock(mutex);
	onFailure = std::move(handler);
}

// Polls every 10 ms up to the given wait; Ms(0) checks just once. The result is remembered, as a
// child can be waited for only once.
bool SimulatorProcess::reap(Ms wait)
{
	if (reaped)
		return true;
	const auto deadline = Clock::now() + wait;
	for (;;) {
		const pid_t r = waitpid(child, &waitStatus, WNOHANG);
		// ECHILD means there is no such child left to wait for. It counts as ended, with
		// waitStatus left as it was.
		if (r == child || (r < 0 && errno == ECHILD)) {
			reaped = true;
			return true;
		}
		if (Clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(Ms(10));
	}
}

// An empty string stands for exit status 0, so callers that need a word for it supply "exited"
// themselves.
std::string SimulatorProcess::describeEnd() const
{
	if (!reaped)
		return "still runs";
	if (WIFEXITED(waitStatus))
		return WEXITSTATUS(waitStatus) == 0 ? ""
						    : "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
	if (WIFSIGNALED(waitStatus))
		return "was killed by signal " + std::to_string(WTERMSIG(waitStatus)) + " (" +
		       strsignal(WTERMSIG(waitStatus)) + ")";
	return "ended";
}

std::string SimulatorProcess::endStatus()
{
	std::lock_guard lock(mutex);
	reap(Ms(0));
	return describeEnd();
}

// Looks without blocking and reports an end it finds through fail, so the handler hears of it
// once; later calls return false at failed.
bool SimulatorProcess::alive()
{
	// A call in progress finds out itself, within its bound; this does not wait for it.
	std::unique_lock lock(mutex, std::try_to_lock);
	if (!lock.owns_lock())
		return true;
	if (failed)
		return false;
	if (!reap(Ms(0)))
		return true;
	// Even status 0 is a failure here, since the server should run until the soak closes the
	// channel.
	const std::string end = describeEnd();
	fail(lock, "the simulator process (pid " + std::to_string(child) + ") " + (end.empty() ? "exited" : end) +
			   " during the run");
	return false;
}

// Called with the lock held and returns with it held. failed is set before the unlock, so calls
// from other threads, or from the handler itself, return at once instead of using the channel. The
// handler runs unlocked because calling back into this object would otherwise deadlock.
void SimulatorProcess::fail(std::unique_lock<std::mutex> &lock, const std::string &message)
{
	failed = true;
	auto handler = onFailure;
	lock.unlock();
	if (handler)
		handler(message);
	else
		fprintf(stderr, "soak: %s\n", message.c_str());
	lock.lock();
}

// One request and its reply under the mutex, so replies need no number to match them to requests.
// what serves only the failure messages.
std::optional<std::vector<uint8_t>> SimulatorProcess::call(const std::string &what, const std::vector<uint8_t> &request,
							   const std::vector<uint8_t> *tail)
{
	std::unique_lock lock(mutex);
	if (failed || !started)
		return std::nullopt;
	// Shared by both steps: with the default 15 s, a send that takes 5 s leaves 10 s for the
	// reply.
	const auto deadline = Clock::now() + callBound;
	std::optional<std::vector<uint8_t>> reply;
	if (channel.send(request, deadline, tail))
		reply = channel.receive(deadline);
	if (!reply) {
		std::string message = "the simulator process did not answer " + what + ": " + channel.error();
		// A process that has gone says how; one that runs on has hung.
		if (reap(Ms(1000)))
			message += "; it " + (describeEnd().empty() ? std::string("exited") : describeEnd());
		else
			message += "; it still runs (pid " + std::to_string(child) + "), hung";
		// After a timeout a late reply could still arrive and be taken for the answer to the next
		// request. Closing also lets a server that recovers meet the end and stop.
		channel.close();
		fail(lock, message);
		return std::nullopt;
	}
	uint8_t done = 0;
	RpcReader in(*reply);
	// An empty reply fails the same way as a leading 0.
	if (!in.u8(done) || !done) {
		channel.close();
		fail(lock, "the simulator process could not read the request " + what);
		return std::nullopt;
	}
	// Drops the leading 1, so callers read their result from the first byte.
	return std::vector<uint8_t>(reply->begin() + 1, reply->end());
}

// The result is ignored here and in the other calls that return nothing: call has already reported
// any failure.
void SimulatorProcess::detach(const std::string &udid)
{
	call("detach" + udidOf(udid), RpcWriter().u8(uint8_t(SimulatorMethod::Detach)).str(udid).take());
}

void SimulatorProcess::reattach(const std::string &udid)
{
	call("reattach" + udidOf(udid), RpcWriter().u8(uint8_t(SimulatorMethod::Reattach)).str(udid).take());
}

void SimulatorProcess::closeStreams(const std::string &udid, bool midPacket)
{
	call("closeStreams" + udidOf(udid),
	     RpcWriter().u8(uint8_t(SimulatorMethod::CloseStreams)).str(udid).u8(midPacket).take());
}

void SimulatorProcess::setStalled(const std::string &udid, bool stalled, bool catchUp)
{
	call("setStalled" + udidOf(udid),
	     RpcWriter().u8(uint8_t(SimulatorMethod::SetStalled)).str(udid).u8(stalled).u8(catchUp).take());
}

void SimulatorProcess::setDrip(const std::string &udid, bool drip)
{
	call("setDrip" + udidOf(udid), RpcWriter().u8(uint8_t(SimulatorMethod::SetDrip)).str(udid).u8(drip).take());
}

// The count travels as a u64 and the server makes the bytes, so the size of the garbage does not
// count towards kMaxMessage.
void SimulatorProcess::sendGarbage(const std::string &udid, size_t bytes)
{
	call("sendGarbage" + udidOf(udid),
	     RpcWriter().u8(uint8_t(SimulatorMethod::SendGarbage)).str(udid).u64(bytes).take());
}

void SimulatorProcess::sendHugeHeader(const std::string &udid)
{
	call("sendHugeHeader" + udidOf(udid),
	     RpcWriter().u8(uint8_t(SimulatorMethod::SendHugeHeader)).str(udid).take());
}

// Size and tail together have the layout RpcWriter::bytes would give. Passing the address of bytes
// works because call returns only after the send is over.
void SimulatorProcess::sendRaw(const std::string &udid, std::vector<uint8_t> bytes)
{
	// The bytes follow the size as the message's tail: a large payload is not copied here.
	call("sendRaw" + udidOf(udid),
	     RpcWriter()
		     .u8(uint8_t(SimulatorMethod::SendRaw))
		     .str(udid)
		     .u32(static_cast<uint32_t>(bytes.size()))
		     .take(),
	     &bytes);
}

void SimulatorProcess::setPortRefused(const std::string &udid, uint16_t port, bool refused)
{
	call("setPortRefused" + udidOf(udid),
	     RpcWriter().u8(uint8_t(SimulatorMethod::SetPortRefused)).str(udid).u32(port).u8(refused).take());
}

void SimulatorProcess::setNameReply(const std::string &udid, devicesim::NameReply reply)
{
	call("setNameReply" + udidOf(udid),
	     RpcWriter().u8(uint8_t(SimulatorMethod::SetNameReply)).str(udid).u8(static_cast<uint8_t>(reply)).take());
}

void SimulatorProcess::setUsbmuxdAvailable(bool available)
{
	call("setUsbmuxdAvailable", RpcWriter().u8(uint8_t(SimulatorMethod::SetUsbmuxdAvailable)).u8(available).take());
}

// 0 means either no open session or a failed call; alive() tells them apart.
size_t SimulatorProcess::openSessions(const std::string &udid)
{
	const auto reply = call("openSessions" + udidOf(udid),
				RpcWriter().u8(uint8_t(SimulatorMethod::OpenSessions)).str(udid).take());
	uint64_t n = 0;
	if (!reply || !RpcReader(*reply).u64(n))
		return 0;
	return static_cast<size_t>(n);
}

// A failed call or a short reply leaves frame empty, as RpcReader::bytes assigns only when all the
// bytes are there.
std::vector<uint8_t> SimulatorProcess::toneFrame(const std::string &udid)
{
	const auto reply =
		call("toneFrame" + udidOf(udid), RpcWriter().u8(uint8_t(SimulatorMethod::ToneFrame)).str(udid).take());
	std::vector<uint8_t> frame;
	if (reply)
		RpcReader(*reply).bytes(frame);
	return frame;
}

double SimulatorProcess::heapInUseMb()
{
	const auto reply = call("heapInUse", RpcWriter().u8(uint8_t(SimulatorMethod::HeapInUse)).take());
	uint64_t kb = 0;
	if (!reply || !RpcReader(*reply).u64(kb))
		return 0;
	// The reply is in KB: 51200 gives 50.0.
	return static_cast<double>(kb) / 1024.0;
}

} // namespace soak
