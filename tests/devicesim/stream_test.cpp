// SPDX-License-Identifier: GPL-2.0-or-later
// The companion app's stream on port 2345, received through the real
// libusbmuxd and decoded with the real libavcodec, and each of its fault
// modes as a client sees it.

#include "devicesim/elementary_stream.hpp"
#include "devicesim/encoder.hpp"
#include "devicesim/simulator.hpp"
#include "picture_decoder.hpp"
#include "sound_decoder.hpp"
#include "stream_client.hpp"
#include "support/wait.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

extern "C" {
#include <libavutil/log.h>
}

using namespace devicesim;
using namespace std::chrono_literals;
using devicesimtest::Packet;
using devicesimtest::Picture;
using devicesimtest::PictureDecoder;
using devicesimtest::SoundDecoder;
using devicesimtest::StreamClient;

namespace {

// The one device most tests here attach. Its identifier also picks the target of every per-device
// simulator call, so client and simulator must be given the same string.
const std::string kUdid = "00008110-0011223344556677";

// Each test gets a fresh simulator with no device attached, so a test can choose the stream
// configuration first and then call attach(). Clients are locals of the test body, so they are
// gone before the fixture destroys a simulator that is still alive.
class DevicesimStream : public ::testing::Test {
protected:
	void SetUp() override
	{
		av_log_set_level(AV_LOG_ERROR);
		sim = std::make_unique<Simulator>();
		// Must run before the test's first library call, because this variable tells libusbmuxd
		// which socket to use. The final 1 overwrites the value left by the previous test, whose
		// simulator no longer exists.
		setenv("USBMUXD_SOCKET_ADDRESS", sim->usbmuxdAddress().c_str(), 1);
	}

	// A small picture keeps encoding cheap under the sanitizers.
	static StreamConfig smallStream()
	{
		StreamConfig s;
		s.width = 320;
		s.height = 240;
		s.fps = 30;
		s.bitrateKbps = 800;
		s.keyframeInterval = 15;
		// The frequency DecodesToNumberedPicturesAndTheTone measures in the decoded sound; change
		// both together.
		s.toneHz = 1000;
		return s;
	}

	void attach(StreamConfig stream = smallStream())
	{
		DeviceConfig d;
		d.udid = kUdid;
		d.stream = std::move(stream);
		sim->attach(d);
	}

	// For tests that expect exactly one session since the start or the last clearRecords(). A
	// closed session still counts. It uses EXPECT because ASSERT cannot return from a function
	// with a result, and hands back an empty StreamSession when there is none, so front() is not
	// called on an empty vector.
	StreamSession onlySession()
	{
		std::vector<StreamSession> s = sim->sessions(kUdid);
		EXPECT_EQ(s.size(), 1u);
		return s.empty() ? StreamSession{} : s.front();
	}

	// Held by pointer so that the shutdown test can destroy the simulator in mid-test with reset()
	// and time it.
	std::unique_ptr<Simulator> sim;
};

using DevicesimFault = DevicesimStream;
using DevicesimShutdown = DevicesimStream;

// Checks a packet header at offset at: version at +0, type at +4, payload size at +12, each a
// big-endian word. The tag at +8 is not checked. The caller must make sure that 16 bytes are
// there, as nothing here tests the length. A size of 2^24 or more is rejected, so 0xFFFFFFFF does
// not pass for a stream packet.
bool plausibleHeader(const std::vector<uint8_t> &b, size_t at)
{
	// The casts come before the shifts because a uint8_t is promoted to a signed int, where a byte
	// of 0x80 or more shifted by 24 would reach the sign bit. The bytes 00 00 00 65 give 101.
	auto word = [&](size_t i) {
		return static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
		       static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
	};
	uint32_t type = word(at + 4);
	return word(at) == 1 && (type == kVideoPacketType || type == kAudioPacketType) && word(at + 12) < (1u << 24);
}

} // namespace

TEST_F(DevicesimStream, DecodesToNumberedPicturesAndTheTone)
{
	attach();
	StreamClient client(kUdid);
	ASSERT_TRUE(client.connected()) << client.connectResult();

	PictureDecoder video;
	SoundDecoder audio;
	std::vector<uint32_t> numbers, tags;
	bool first = true;
	auto deadline = Clock::now() + 10s;
	while ((numbers.size() < 30 || audio.samples().size() < 40000) && Clock::now() < deadline) {
		for (const Packet &p : client.readPackets(1, 1000ms)) {
			EXPECT_EQ(p.version, 1u);
			ASSERT_TRUE(p.type == kVideoPacketType || p.type == kAudioPacketType) << p.type;
			if (first) {
				EXPECT_EQ(p.type, kVideoPacketType) << "the stream opens with a keyframe";
				EXPECT_EQ(std::vector<uint8_t>(p.payload.begin(), p.payload.begin() + 5),
					  (std::vector<uint8_t>{0, 0, 0, 1, 0x67}))
					<< "SPS first";
				first = false;
			}
			if (p.type == kAudioPacketType) {
				EXPECT_TRUE(audio.decode(p.payload));
				continue;
			}
			std::vector<Picture> pictures = video.decode(p.payload);
			ASSERT_EQ(pictures.size(), 1u);
			const Picture &pic = pictures[0];
			std::optional<uint32_t> n = pic.frameNumber();
			ASSERT_TRUE(n.has_value()) << "picture " << numbers.size();
			numbers.push_back(*n);
			tags.push_back(p.tag);
			for (int i = 0; i < 8; i++) {
				int x, y;
				barCentre(i, pic.width, pic.height, x, y);
				Rgb got = pic.rgbAt(x, y), want = kBarColours[static_cast<size_t>(i)];
				EXPECT_NEAR(got.r, want.r, 10) << "bar " << i;
				EXPECT_NEAR(got.g, want.g, 10) << "bar " << i;
				EXPECT_NEAR(got.b, want.b, 10) << "bar " << i;
			}
		}
	}
	ASSERT_GE(numbers.size(), 30u);
	for (size_t i = 1; i < numbers.size(); i++)
		ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "frame numbers in order, none missing";
	EXPECT_EQ(tags, numbers) << "the video tag carries the frame number";
	EXPECT_EQ(video.errors(), 0);

	// What was sent is recorded with the same numbers.
	std::vector<SentFrame> sent = sim->sentFrames(kUdid);
	ASSERT_GE(sent.size(), numbers.size());
	for (size_t i = 0; i < numbers.size(); i++)
		EXPECT_EQ(sent[i].frameNumber, numbers[i]);

	ASSERT_GE(audio.samples().size(), 40000u);
	EXPECT_EQ(audio.sampleRate(), 48000);
	EXPECT_EQ(audio.channels(), 2);
	std::vector<float> s(audio.samples().begin() + 4096, audio.samples().end());
	EXPECT_NEAR(devicesimtest::estimateFrequency(s, 48000), 1000.0, 10.0);
}

TEST_F(DevicesimStream, PacedInRealTimeOrAsFastAsPossible)
{
	// Judged by the stream time that the frames sent span, so a slow machine
	// cannot make either case fail: real time never sends early, and as fast
	// as possible sends ten seconds of material in far less than ten seconds.
	// A device clock running slow stretches the real-time pace. The pace
	// keeps to its schedule, so a first frame sent late (the sender
	// preempted) shortens the span by its lateness: up to a frame's time is
	// allowed, still far from the span of the unstretched pace.
	struct Case {
		bool realtime;
		int fps;
		size_t frames;
		double paceScale;
	};
	const std::vector<Case> cases = {{true, 10, 10, 1.0}, {false, 5, 50, 1.0}, {true, 10, 10, 1.5}};
	for (const Case &c : cases) {
		sim->clearRecords();
		StreamConfig s = smallStream();
		s.realtime = c.realtime;
		s.fps = c.fps;
		s.paceScale = c.paceScale;
		attach(s);
		StreamClient client(kUdid);
		ASSERT_TRUE(client.connected());
		size_t frames = 0;
		auto deadline = Clock::now() + 20s;
		while (frames < c.frames && Clock::now() < deadline) {
			for (const Packet &p : client.readPackets(1, 200ms))
				frames += p.type == kVideoPacketType;
		}
		std::vector<SentFrame> sent = sim->sentFrames(kUdid);
		ASSERT_GE(sent.size(), c.frames);
		auto span = sent[c.frames - 1].sent - sent[0].sent;
		auto streamTime =
			std::chrono::duration<double>(static_cast<double>(c.frames - 1) / c.fps * c.paceScale);
		const auto frameTime = std::chrono::duration<double>(c.paceScale / c.fps);
		if (c.realtime)
			EXPECT_GE(span, streamTime - frameTime) << "paced at the frame rate";
		else
			EXPECT_LT(span, streamTime) << "not paced";
	}
}

TEST_F(DevicesimStream, GivenFilesPlayOnceThenTheStreamCloses)
{
	VideoEncoder venc(320, 240, 30, 500, 4);
	ToneEncoder aenc(440, 48000, 2);
	// units and frames keep the boundaries that are lost when the same bytes are joined in h264
	// and aac. The simulator has to find them again in the files, and the test compares its
	// packets with these lists.
	std::vector<std::vector<uint8_t>> units, frames;
	std::vector<uint8_t> h264, aac;
	for (uint32_t i = 0; i < 8; i++) {
		units.push_back(venc.encode(i));
		h264.insert(h264.end(), units.back().begin(), units.back().end());
		frames.push_back(aenc.next());
		aac.insert(aac.end(), frames.back().begin(), frames.back().end());
	}
	// The process id keeps test processes that run at the same time from writing to each other's
	// files.
	std::string base = ::testing::TempDir() + "devicesim-files-" + std::to_string(getpid());
	// The stream is a temporary, so the file is flushed and closed at the end of this statement,
	// before the simulator is told to play it.
	std::ofstream(base + ".h264", std::ios::binary)
		.write(reinterpret_cast<const char *>(h264.data()), static_cast<std::streamsize>(h264.size()));
	std::ofstream(base + ".aac", std::ios::binary)
		.write(reinterpret_cast<const char *>(aac.data()), static_cast<std::streamsize>(aac.size()));

	StreamConfig s = smallStream();
	s.video = StreamConfig::Video::File;
	s.videoFile = base + ".h264";
	s.audio = StreamConfig::Audio::File;
	s.audioFile = base + ".aac";
	s.loop = false;
	s.realtime = false;
	attach(s);
	StreamClient client(kUdid);
	ASSERT_TRUE(client.connected());
	// Eight access units and eight audio frames make 16 packets, the whole of both files.
	std::vector<Packet> packets = client.readPackets(16, 5000ms);
	std::vector<std::vector<uint8_t>> gotUnits, gotFrames;
	for (const Packet &p : packets)
		(p.type == kVideoPacketType ? gotUnits : gotFrames).push_back(p.payload);
	EXPECT_EQ(gotUnits, units) << "one access unit per packet, in file order";
	EXPECT_EQ(gotFrames, frames) << "one ADTS frame per packet, in file order";
	// -104 is -ECONNRESET on Linux, which these tests expect whenever the stream has been closed.
	// A stream still open but silent gives -110, -ETIMEDOUT, instead.
	EXPECT_EQ(client.receive(1000), -104) << "the stream ends with the material";
	EXPECT_TRUE(sim->waitFor([](const Simulator &sm) { return sm.openSessions() == 0; }, 2000ms));
	EXPECT_FALSE(onlySession().closedByPeer);
	std::remove((base + ".h264").c_str());
	std::remove((base + ".aac").c_str());
}

TEST_F(DevicesimStream, SessionsAreRecordedAndNumbersContinue)
{
	attach();
	uint32_t lastNumber = 0;
	{
		StreamClient client(kUdid);
		ASSERT_TRUE(client.connected());
		std::vector<Packet> p = client.readPackets(5, 5000ms);
		ASSERT_GE(p.size(), 5u);
		for (const Packet &q : p) {
			if (q.type == kVideoPacketType)
				lastNumber = q.tag;
		}
	}
	// The client closes its connection when the block above ends, but the simulator notices that
	// in its own time. The session's closing data may be read only after this wait.
	ASSERT_TRUE(sim->waitFor([](const Simulator &s) { return s.openSessions() == 0; }, 5000ms));
	StreamSession first = onlySession();
	EXPECT_TRUE(first.closedByPeer);
	ASSERT_TRUE(first.closed.has_value());
	EXPECT_LE(first.opened, *first.closed);
	// At least, not exactly: more packets may have been sent before the simulator saw the close.
	EXPECT_GE(first.videoPackets + first.audioPackets, 5u);

	StreamClient again(kUdid);
	std::vector<Packet> p = again.readPackets(1, 5000ms);
	ASSERT_GE(p.size(), 1u);
	EXPECT_EQ(p[0].type, kVideoPacketType);
	// Greater, not one more, since frames sent but not read before the close have used up numbers
	// too.
	EXPECT_GT(p[0].tag, lastNumber) << "a new connection shows later pictures, not the first ones again";
	EXPECT_EQ(sim->sessions(kUdid).size(), 2u);
	EXPECT_EQ(sim->openSessions(kUdid), 1u);
}

// An app that serves one stream at a time drops the stream it serves when
// another client connects, at a packet boundary; the new one is served. By
// default both are.
TEST_F(DevicesimStream, OneStreamAtATimeDropsTheOlderStream)
{
	attach();
	for (bool one : {false, true}) {
		SCOPED_TRACE(one ? "one stream at a time" : "any number of streams");
		sim->setOneStreamAtATime(kUdid, one);
		StreamClient first(kUdid);
		ASSERT_GE(first.readPackets(3, 5000ms).size(), 3u);
		StreamClient second(kUdid);
		ASSERT_GE(second.readPackets(3, 5000ms).size(), 3u);
		if (one) {
			ASSERT_TRUE(
				sim->waitFor([](const Simulator &s) { return s.openSessions(kUdid) == 1; }, 5000ms));
			// What the first had got before the drop is whole packets.
			for (int i = 0; i < 10000; i++) {
				uint32_t got = 0;
				if (first.receive(500, &got) < 0 || got == 0)
					break;
			}
			first.takePackets();
			EXPECT_TRUE(first.buffer().empty()) << "dropped in the middle of a packet";
			const std::vector<StreamSession> sessions = sim->sessions(kUdid);
			ASSERT_GE(sessions.size(), 2u);
			EXPECT_TRUE(sessions[sessions.size() - 2].closed.has_value());
			EXPECT_FALSE(sessions[sessions.size() - 2].closedByPeer)
				<< "the app dropped it, not the client";
			EXPECT_FALSE(sessions.back().closed.has_value());
		} else {
			std::this_thread::sleep_for(300ms);
			EXPECT_EQ(sim->openSessions(kUdid), 2u);
			EXPECT_GE(first.readPackets(3, 5000ms).size(), 3u) << "the first stream stopped";
		}
	}
}

TEST_F(DevicesimStream, NewStreamConfigAppliesToStreamsOpenedLater)
{
	attach();
	StreamClient before(kUdid);
	ASSERT_TRUE(before.connected());
	// Reading a packet first proves that this stream has started with the old configuration before
	// the new one is set.
	ASSERT_GE(before.readPackets(1, 5000ms).size(), 1u);

	StreamConfig audioOnly = smallStream();
	audioOnly.video = StreamConfig::Video::None;
	sim->setStreamConfig(kUdid, audioOnly);
	StreamClient after(kUdid);
	ASSERT_TRUE(after.connected());
	std::vector<Packet> later = after.readPackets(10, 5000ms);
	ASSERT_GE(later.size(), 10u);
	for (const Packet &p : later)
		EXPECT_EQ(p.type, kAudioPacketType);

	size_t video = 0;
	auto deadline = Clock::now() + 5s;
	while (video == 0 && Clock::now() < deadline) {
		for (const Packet &p : before.readPackets(1, 200ms))
			video += p.type == kVideoPacketType;
	}
	EXPECT_GT(video, 0u) << "the stream already open keeps its material";
}

TEST_F(DevicesimStream, MarkedPicturesTellTheDeviceApart)
{
	StreamConfig marked = smallStream();
	// The mark takes the top four of the number's 16 bits and leaves twelve for the count. Tag 5
	// shows as 0x6005, and tag 0x1001 as 0x6001, because only its low twelve bits fit.
	marked.pictureMark = 0x6;
	attach(marked);
	StreamClient client(kUdid);
	ASSERT_TRUE(client.connected());
	PictureDecoder video;
	size_t pictures = 0;
	auto deadline = Clock::now() + 10s;
	while (pictures < 10 && Clock::now() < deadline) {
		for (const Packet &p : client.readPackets(1, 1000ms)) {
			if (p.type != kVideoPacketType)
				continue;
			for (const Picture &pic : video.decode(p.payload)) {
				ASSERT_EQ(pic.frameNumber(), std::optional<uint32_t>(0x6000u | (p.tag & 0xfffu)))
					<< "tag " << p.tag;
				pictures++;
			}
		}
	}
	EXPECT_GE(pictures, 10u);
}

TEST_F(DevicesimFault, ClosedStreamDeliversItsLastBytesThenFails)
{
	struct Case {
		bool midPacket;
		bool stalled;       // stalled before the close: nothing more goes out
		bool partialPacket; // the client is left with part of a packet
	};
	// The last case asks for a cut in mid packet but is stalled first. The stall wins: no further
	// byte goes out, so the client ends at a packet boundary.
	for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
		sim->clearRecords();
		attach();
		StreamClient client(kUdid);
		ASSERT_TRUE(client.connected());
		ASSERT_GE(client.readPackets(3, 5000ms).size(), 3u);
		if (c.stalled)
			sim->setStalled(kUdid, true);
		sim->closeStreams(kUdid, c.midPacket);
		ASSERT_TRUE(sim->waitFor([](const Simulator &s) { return s.openSessions() == 0; }, 5000ms));
		int r = 0;
		// Drains what was on its way when the stream closed. A timeout also ends the loop, but
		// then fails the check for -104.
		for (int i = 0; i < 100 && r >= 0; i++)
			r = client.receive(1000);
		EXPECT_EQ(r, -104) << "mid packet " << c.midPacket;
		EXPECT_EQ(client.receive(1000), -104) << "and again at once";
		StreamSession s = onlySession();
		EXPECT_FALSE(s.closedByPeer);
		EXPECT_EQ(client.totalReceived(), s.bytesSent) << "every byte sent arrives before the error";
		// Takes the whole packets out of the buffer, so what remains is either nothing or the
		// beginning of the packet that was cut.
		client.takePackets();
		if (c.partialPacket) {
			ASSERT_GE(client.buffer().size(), kPacketHeaderSize) << "a header and part of its payload";
			EXPECT_TRUE(plausibleHeader(client.buffer(), 0));
		} else {
			EXPECT_TRUE(client.buffer().empty()) << "closed at a packet boundary";
		}
		// A stall also holds for streams opened later, so it is lifted before the next attach.
		sim->setStalled(kUdid, false);
	}
}

TEST_F(DevicesimFault, StallSendsNothingUntilReleased)
{
	attach();
	sim->setStalled(kUdid, true); // applies to the stream opened next
	StreamClient client(kUdid);
	ASSERT_TRUE(client.connected());
	// Makes sure that the silence checked next comes from an open session and not from one that
	// has yet to start.
	ASSERT_TRUE(sim->waitFor([](const Simulator &s) { return s.openSessions() == 1; }, 2000ms));
	for (int i = 0; i < 3; i++) {
		// A value no read here should leave behind, so a receive() that does not write the count
		// is noticed.
		uint32_t got = 99;
		EXPECT_EQ(client.receive(200, &got), -110);
		EXPECT_EQ(got, 0u);
	}
	sim->setStalled(kUdid, false);
	std::vector<Packet> p = client.readPackets(2, 5000ms);
	ASSERT_GE(p.size(), 2u);
	// The stall held back the start of the stream and did not skip it, so the first packet is
	// still video.
	EXPECT_EQ(p[0].type, kVideoPacketType);

	// A stall in the middle of a stream: after what was in flight, silence.
	sim->setStalled(kUdid, true);
	int r = 0;
	// Each successful read takes bytes that were already under way; the first 300 ms of silence
	// ends the loop.
	for (int i = 0; i < 50 && r != -110; i++)
		r = client.receive(300);
	EXPECT_EQ(r, -110);
	EXPECT_EQ(client.receive(300), -110);
	EXPECT_EQ(sim->openSessions(kUdid), 1u) << "a stalled stream stays open";
}

// A stall that keeps the schedule (a hiccup of the device) is followed by a
// burst of what fell due; a plain stall resumes at the frame rate.
TEST_F(DevicesimFault, StallWithCatchUpSendsWhatFellDueAtOnce)
{
	attach();
	for (bool catchUp : {false, true}) {
		SCOPED_TRACE(catchUp ? "catch-up" : "plain stall");
		StreamClient client(kUdid);
		ASSERT_TRUE(client.connected());
		ASSERT_GE(client.readPackets(5, 5000ms).size(), 5u);
		// Both passes stall in the same way; only this last argument decides what becomes of the
		// frames that fall due meanwhile.
		sim->setStalled(kUdid, true, catchUp);
		for (int i = 0; i < 50 && client.receive(100) != -110; i++) {
		}
		// Drops the packets from before the stall, which would otherwise be counted as sent after
		// the release.
		client.takePackets();
		std::this_thread::sleep_for(400ms); // some 12 frames fall due
		sim->setStalled(kUdid, false);
		const auto released = Clock::now();
		size_t video = 0;
		// At 30 frames a second about 3 frames fall due in this window, against some 15 when the
		// missed 12 come too. The limits of 5 and 8 lie between the two.
		while (Clock::now() - released < 100ms) {
			client.receive(10);
			for (const Packet &p : client.takePackets())
				video += p.type == kVideoPacketType;
		}
		if (catchUp)
			EXPECT_GE(video, 8u) << "the frames that fell due, at once";
		else
			EXPECT_LE(video, 5u) << "paced at 30 frames a second";
	}
}

TEST_F(DevicesimFault, DripDeliversSingleBytes)
{
	attach();
	// Set before the client connects, so that the large first packet is already dripped.
	sim->setDrip(kUdid, true);
	StreamClient client(kUdid);
	ASSERT_TRUE(client.connected());
	int single = 0, reads = 0;
	uint32_t largest = 0;
	while (reads < 40) {
		uint32_t got = 0;
		ASSERT_EQ(client.receive(1000, &got), 0);
		reads++;
		single += got == 1;
		largest = std::max(largest, got);
	}
	// The simulator writes one byte at a time, 10 ms apart; a reader that
	// falls behind on a loaded machine sees a few at once, never a packet
	// (the first one, SPS and keyframe, has thousands of bytes).
	EXPECT_GE(single, 20) << "of " << reads << " reads";
	EXPECT_LT(largest, 200u);
	ASSERT_GE(client.buffer().size(), kPacketHeaderSize);
	EXPECT_TRUE(plausibleHeader(client.buffer(), 0)) << "dripped bytes are still the stream";
}

TEST_F(DevicesimFault, InjectedBytesArriveAtAPacketBoundary)
{
	std::vector<uint8_t> custom = makePacket(103, 7, {1, 2, 3}); // a packet of a type nobody routes
	struct Case {
		const char *name;
		std::function<void(Simulator &)> inject;
		std::vector<uint8_t> expected;
	};
	// Each case pairs an injection with the exact bytes to look for. The garbage can be predicted
	// because makeGarbage() gives the same bytes for the same length. The huge header comes
	// without a payload, so the stream resumes right after its 16 bytes.
	const std::vector<Case> cases = {
		{"garbage", [](Simulator &s) { s.sendGarbage(kUdid, 100); }, makeGarbage(100)},
		{"huge header",
		 [](Simulator &s) { s.sendHugeHeader(kUdid); },
		 {
			 0x00, 0x00, 0x00, 0x01, // version 1
			 0x00, 0x00, 0x00, 0x65, // type 101
			 0x00, 0x00, 0x00, 0x00, // tag 0
			 0xff, 0xff, 0xff, 0xff, // payload size 0xFFFFFFFF
		 }},
		{"raw bytes", [&](Simulator &s) { s.sendRaw(kUdid, custom); }, custom},
	};
	for (const Case &c : cases) {
		sim->clearRecords();
		attach();
		StreamClient client(kUdid);
		ASSERT_TRUE(client.connected());
		// readPackets() removes whole packets, so the client's buffer begins at a packet boundary,
		// where the walk below starts.
		ASSERT_GE(client.readPackets(2, 5000ms).size(), 2u);
		c.inject(*sim);

		// Walk the stream packet by packet until something that is not a
		// stream packet sits at the boundary.
		std::vector<uint8_t> &b = client.buffer();
		// An offset into the client's own buffer, which receive() extends. Nothing in the loop may
		// take packets out, or pos would no longer point at a boundary.
		size_t pos = 0;
		bool found = false;
		auto deadline = Clock::now() + 5s;
		while (!found && Clock::now() < deadline) {
			// Waits for the expected bytes and one more header, so that the comparison here and
			// the header check after the loop both stay inside the buffer.
			if (b.size() < pos + c.expected.size() + kPacketHeaderSize) {
				client.receive(200);
				continue;
			}
			// Has to come before the header check, which the injected bytes are not meant to pass:
			// the custom packet, for one, has type 103.
			if (std::equal(c.expected.begin(), c.expected.end(),
				       b.begin() + static_cast<std::ptrdiff_t>(pos))) {
				found = true;
				break;
			}
			ASSERT_TRUE(plausibleHeader(b, pos)) << c.name << ": a stream packet at " << pos;
			uint32_t size = static_cast<uint32_t>(b[pos + 12]) << 24 |
					static_cast<uint32_t>(b[pos + 13]) << 16 |
					static_cast<uint32_t>(b[pos + 14]) << 8 | b[pos + 15];
			// May point past the end of the buffer, in which case the next round reads more. A
			// payload of 500 bytes moves it by 516.
			pos += kPacketHeaderSize + size;
		}
		ASSERT_TRUE(found) << c.name;
		EXPECT_TRUE(plausibleHeader(b, pos + c.expected.size())) << c.name << ": the stream goes on after it";
	}
}

TEST_F(DevicesimFault, DetachDropsTheDevicesStreams)
{
	attach();
	StreamClient client(kUdid);
	ASSERT_TRUE(client.connected());
	ASSERT_GE(client.readPackets(1, 5000ms).size(), 1u);
	sim->detach(kUdid);
	int r = 0;
	// Packets already under way may still arrive, so the reads go on until the first error.
	for (int i = 0; i < 100 && r >= 0; i++)
		r = client.receive(1000);
	EXPECT_EQ(r, -104);
}

// The daemon exits and comes back on the same path: everything that went
// through it ends, nothing answers while it is gone, and afterwards the
// devices are listed under new handles and stream from a keyframe again.
TEST_F(DevicesimFault, UsbmuxdRestartDropsEverythingAndComesBackOnTheSamePath)
{
	attach();
	// handleOf() gives 0 for a device that is not listed, hence the check before the handle is
	// used.
	const uint32_t before = devicesimtest::handleOf(kUdid);
	ASSERT_NE(before, 0u);
	StreamClient client(kUdid);
	ASSERT_TRUE(client.connected());
	ASSERT_GE(client.readPackets(1, 5000ms).size(), 1u);

	sim->stopUsbmuxd();
	EXPECT_FALSE(sim->usbmuxdRunning());
	EXPECT_FALSE(std::filesystem::exists(sim->socketPath())) << "the socket file stays";
	int r = 0;
	for (int i = 0; i < 100 && r >= 0; i++)
		r = client.receive(1000);
	EXPECT_EQ(r, -104) << "the open stream goes with the daemon";
	usbmuxd_device_info_t *list = nullptr;
	EXPECT_LT(usbmuxd_get_device_list(&list), 0);
	EXPECT_EQ(usbmuxd_connect(before, kAppPort), -ENOENT) << "no socket to connect to";
	ASSERT_TRUE(sim->waitFor([](const Simulator &s) { return s.openSessions() == 0; }, 5000ms));
	// Read only after the wait above, when the session is closed; back() is the latest session.
	EXPECT_FALSE(sim->sessions(kUdid).back().closedByPeer) << "the simulator cut the stream, not the client";

	sim->startUsbmuxd();
	EXPECT_TRUE(sim->usbmuxdRunning());
	// The simulator keeps its devices while the daemon is away, so the test does not attach
	// anything again.
	EXPECT_EQ(sim->attachedUdids(), std::vector<std::string>{kUdid});
	const uint32_t after = devicesimtest::handleOf(kUdid);
	EXPECT_NE(after, 0u);
	EXPECT_NE(after, before) << "a new daemon numbers the devices anew";
	StreamClient again(kUdid);
	ASSERT_TRUE(again.connected()) << again.connectResult();
	std::vector<Packet> p = again.readPackets(1, 5000ms);
	ASSERT_GE(p.size(), 1u);
	EXPECT_EQ(p[0].type, kVideoPacketType);
	ASSERT_GE(p[0].payload.size(), 5u);
	EXPECT_EQ(std::vector<uint8_t>(p[0].payload.begin(), p[0].payload.begin() + 5),
		  (std::vector<uint8_t>{0, 0, 0, 1, 0x67}))
		<< "the new stream opens with the parameter sets of a keyframe";

	// Starting a running daemon changes nothing.
	sim->startUsbmuxd();
	EXPECT_EQ(devicesimtest::handleOf(kUdid), after);
}

TEST_F(DevicesimShutdown, DestructorReturnsPromptlyWhileClientsHoldOn)
{
	StreamConfig fast = smallStream();
	fast.realtime = false; // fills the socket buffer of the client that does not read
	attach(fast);
	DeviceConfig other;
	other.udid = "00008110-00AABBCCDDEEFF00";
	other.stream = smallStream();
	sim->attach(other);
	sim->setStalled(other.udid, true);
	sim->setNameReply(kUdid, NameReply::NoReply);

	StreamClient notReading(kUdid);
	StreamClient stalled(other.udid);
	ASSERT_TRUE(notReading.connected());
	ASSERT_TRUE(stalled.connected());
	usbmuxd_subscription_context_t ctx = nullptr;
	ASSERT_EQ(usbmuxd_events_subscribe(
			  &ctx, [](const usbmuxd_event_t *, void *) {}, nullptr),
		  0);

	idevice_t device = nullptr;
	ASSERT_EQ(idevice_new_with_options(&device, kUdid.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
	lockdownd_client_t lockdown = nullptr;
	ASSERT_EQ(lockdownd_client_new(device, &lockdown, "devicesim-test"), LOCKDOWN_E_SUCCESS);
	std::thread asker([&] {
		char *name = nullptr;
		lockdownd_get_device_name(lockdown, &name);
		free(name);
	});
	ASSERT_TRUE(sim->waitFor(
		[](const Simulator &s) {
			return s.openSessions() == 2 && s.countRequests("Listen") >= 1 &&
			       s.countValueRequests("DeviceName") == 1;
		},
		5000ms));
	std::this_thread::sleep_for(300ms); // let the fast stream run into the full socket buffer

	auto t0 = Clock::now();
	sim.reset();
	EXPECT_LT(Clock::now() - t0, 2s);
	asker.join();
	lockdownd_client_free(lockdown);
	idevice_free(device);
	usbmuxd_events_unsubscribe(ctx);
	// The client that did not read still gets what was sent, then the close.
	int r = 0;
	for (int i = 0; i < 1000 && r >= 0; i++)
		r = notReading.receive(1000);
	EXPECT_EQ(r, -104);
	EXPECT_EQ(stalled.receive(1000), -104);
}
