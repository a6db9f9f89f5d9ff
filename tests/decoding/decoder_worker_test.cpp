// SPDX-License-Identifier: GPL-2.0-or-later
// Both decoders with their worker threads running, against the real FFmpeg.
// Where a test must know exactly how many packets are queued when the
// overload rule looks, it holds the worker inside a packet's output call
// (the output seam, see output_recorder.hpp): libobs offers no way to pause
// a decoder's thread at a known point.

#include "decoder_traits.hpp"
#include "stream_rewrite.hpp"

#include "support/log_capture.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <util/base.h>

#include <algorithm>
#include <future>
#include <type_traits>
#include <thread>

using namespace decodingtest;
using namespace std::chrono_literals;

namespace {

template<typename Traits>
class DecodingWorker : public testing::Test {
public: // also used by checkOverload
	void SetUp() override
	{
		OutputRecorder::instance().reset();
		ASSERT_GE(Traits::payloads().size(), 30u);
		Traits::attach(decoder);
	}
	void TearDown() override { OutputRecorder::instance().release(); }

	void input(size_t index, int tag = 0) { decoder.input(Traits::payloads()[index], Traits::kType, tag); }

	// Feeds the first packet and waits until the worker is held inside its
	// output call, with nothing else queued: the decoder is starting up.
	void holdWorkerOnFirstPacket()
	{
		OutputRecorder::instance().hold();
		input(0);
		ASSERT_TRUE(OutputRecorder::instance().waitUntilHeld(10s));
	}

	// Takes the decoder through its start-up (see StartupGrace): the first
	// packet, then once the start-up time is over the second, each decoded
	// with nothing waiting. Then holds the worker inside the third packet's
	// output call, with nothing else queued.
	void holdWorkerOnceStartedUp()
	{
		startUp([this](size_t i) { input(i); });
		OutputRecorder::instance().hold();
		input(2);
		ASSERT_TRUE(OutputRecorder::instance().waitUntilHeld(10s));
	}

	// Feeds packets 0 and 1 through feed as holdWorkerOnceStartedUp does.
	template<typename Feed>
	static void startUp(Feed &&feed)
	{
		const size_t before = Traits::outputs();
		feed(0);
		ASSERT_TRUE(Traits::waitForOutputs(before + 1, 10s));
		std::this_thread::sleep_for(std::chrono::nanoseconds(StartupGrace::kMinimumNs) + 100ms);
		feed(1);
		ASSERT_TRUE(Traits::waitForOutputs(before + 2, 10s));
	}

	FindDecoderSeam seam; // forwards to the real FFmpeg; counts opens
	testsupport::LogCapture log;
	typename Traits::Decoder decoder;
};

using Decoders = testing::Types<VideoTraits, AudioTraits>;
TYPED_TEST_SUITE(DecodingWorker, Decoders);

TYPED_TEST(DecodingWorker, DecodesEveryPacketInArrivalOrder)
{
	// Fed in batches that stay below the overload threshold, so each batch
	// queues up behind the packet being decoded and nothing is dropped.
	this->decoder.start();
	const size_t count = TypeParam::payloads().size();
	for (size_t i = 0; i < count; i += 4) {
		size_t end = std::min(count, i + 4);
		for (size_t j = i; j < end; j++)
			this->input(j, int(j));
		ASSERT_TRUE(TypeParam::waitForOutputs(end, 10s)) << TypeParam::outputs() << " of " << end;
	}
	this->decoder.stop();
	EXPECT_EQ(TypeParam::outputs(), count);
	std::vector<uint64_t> stamps = TypeParam::timestamps();
	EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
	EXPECT_TRUE(this->log.lines().empty());
	if constexpr (std::is_same_v<TypeParam, VideoTraits>) {
		// Out of order, the P-frames would decode into other pictures.
		std::vector<uint32_t> reference = referenceLumaHashes(VideoTraits::file(), 320, 240);
		std::vector<VideoOutput> outputs = OutputRecorder::instance().video();
		ASSERT_EQ(reference.size(), outputs.size());
		for (size_t i = 0; i < outputs.size(); i++)
			EXPECT_EQ(outputs[i].lumaHash, reference[i]) << "picture " << i;
	}
}

TYPED_TEST(DecodingWorker, StopIsFinalAndLaterInputIsReleased)
{
	this->decoder.start();
	this->decoder.start(); // one worker only
	this->input(0);
	ASSERT_TRUE(TypeParam::waitForOutputs(1, 10s));
	this->decoder.stop();
	this->decoder.stop();
	this->input(1);
	this->input(2);
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(TypeParam::outputs(), 1u);
}

TYPED_TEST(DecodingWorker, DestroyingWithPacketsQueuedDecodesNone)
{
	{
		typename TypeParam::Decoder idle; // never started: the packets stay queued
		TypeParam::attach(idle);
		for (size_t i = 0; i < 5; i++)
			idle.input(TypeParam::payloads()[i], TypeParam::kType, 0);
	}
	EXPECT_EQ(TypeParam::outputs(), 0u);
}

// The overload rule, checked at its exact thresholds once the decoder runs.
struct OverloadCase {
	int queued;          // packets queued while the worker is held
	bool warns;          // the overload warning is logged (once, with `queued`)
	size_t decodedAfter; // packets decoded after the held one
};

// The first queued packet's index in the stream (three were decoded before).
constexpr int kFirstQueued = 3;

template<typename Traits>
void checkOverload(DecodingWorker<Traits> &test, const OverloadCase &c, const char *warningFormat)
{
	SCOPED_TRACE(testing::Message() << c.queued << " queued");
	test.decoder.start();
	test.holdWorkerOnceStartedUp();
	for (int i = kFirstQueued; i < kFirstQueued + c.queued; i++)
		test.input(size_t(i), 1000 + i);
	OutputRecorder::instance().release();

	ASSERT_TRUE(Traits::waitForOutputs(3 + c.decodedAfter, 20s));
	// A wrong rule would decode more; give it the time to show.
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(Traits::outputs(), 3 + c.decodedAfter);

	char warning[200];
	std::snprintf(warning, sizeof warning, warningFormat, c.queued);
	EXPECT_EQ(test.log.count(warning, LOG_WARNING), c.warns ? 1u : 0u);
	EXPECT_EQ(test.log.countPrefix("", LOG_WARNING), c.warns ? 1u : 0u);
}

class DecodingVideoOverload : public DecodingWorker<VideoTraits>, public testing::WithParamInterface<OverloadCase> {};

TEST_P(DecodingVideoOverload, SixQueuedDropsTheWholeBacklog)
{
	const OverloadCase &c = GetParam();
	checkOverload(
		*this, c,
		"[obs-lumavey-plugin] FFMpeg: Decoding queue overloaded. %d frames behind. Please use a lower quality setting.");
	// One info line for the drop, naming its last packet and counting the
	// others (a line for each would flood the log when a stream overloads
	// again and again).
	std::vector<std::string> expected;
	if (c.warns) {
		const int last = kFirstQueued + c.queued - 1;
		char line[160];
		std::snprintf(line, sizeof line,
			      "[obs-lumavey-plugin] FFMpeg: dropping packet type=101 tag=%d size=%d (%d more since the "
			      "last such line)",
			      1000 + last, int(VideoTraits::payloads()[size_t(last)].size()), c.queued - 1);
		expected.push_back(line);
	}
	std::vector<std::string> drops;
	for (const testsupport::LogLine &line : log.lines()) {
		if (line.text.rfind("[obs-lumavey-plugin] FFMpeg: dropping packet", 0) == 0) {
			EXPECT_EQ(line.level, LOG_INFO);
			drops.push_back(line.text);
		}
	}
	EXPECT_EQ(drops, expected);
}

INSTANTIATE_TEST_SUITE_P(DecodingThresholds, DecodingVideoOverload,
			 testing::Values(OverloadCase{5, false, 5}, OverloadCase{6, true, 0}),
			 [](const testing::TestParamInfo<OverloadCase> &info) {
				 return std::to_string(info.param.queued) + "Queued";
			 });

using DecodingVideoOverloadAgain = DecodingWorker<VideoTraits>;

class DecodingAudioOverload : public DecodingWorker<AudioTraits>, public testing::WithParamInterface<OverloadCase> {};

TEST_P(DecodingAudioOverload, TwentySixQueuedKeepsTheNewestFive)
{
	checkOverload(
		*this, GetParam(),
		"[obs-lumavey-plugin] Audio Decoding queue overloaded. %d frames behind. Please use a lower quality setting.");
	EXPECT_EQ(log.countPrefix("[obs-lumavey-plugin] FFMpeg: dropping packet"), 0u) << "audio drops are not logged";
}

INSTANTIATE_TEST_SUITE_P(DecodingThresholds, DecodingAudioOverload,
			 testing::Values(OverloadCase{25, false, 25}, OverloadCase{26, true, 5}),
			 [](const testing::TestParamInfo<OverloadCase> &info) {
				 return std::to_string(info.param.queued) + "Queued";
			 });

// A flood of payloads that cannot be a picture or an AAC frame, between
// packets of the stream, while the worker is held: none of them is queued,
// so the overload rule does not take them for a backlog and the stream's
// packets are all decoded; they are told once, with their count.
TYPED_TEST(DecodingWorker, PayloadsThatCannotBeDecodedAreNotQueued)
{
	const bool video = std::is_same_v<TypeParam, VideoTraits>;
	const std::vector<std::vector<uint8_t>> unusable = {
		{0x00},
		{0xFF},
		{0x00, 0x00, 0x01}, // a start code with nothing after it
		{0xFF, 0xF1, 0x50}, // an ADTS sync word, cut short
		{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
		{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22},
	};
	this->decoder.start();
	this->holdWorkerOnceStartedUp();
	const int flood = 200;
	for (int i = 0; i < flood; i++)
		this->decoder.input(unusable[size_t(i) % unusable.size()], TypeParam::kType, 5000 + i);
	for (size_t i = 3; i < 6; i++)
		this->input(i);
	OutputRecorder::instance().release();
	ASSERT_TRUE(TypeParam::waitForOutputs(6, 20s)) << TypeParam::outputs() << " outputs";
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(this->log.countPrefix("[obs-lumavey-plugin] ", LOG_WARNING), 0u) << "an overload, or a decode error";
	EXPECT_EQ(this->log.countPrefix("[obs-lumavey-plugin] FFMpeg: dropping packet"), 0u);
	const std::string told = video ? "[obs-lumavey-plugin] FFMpeg: ignoring packets that hold no picture (type=101 "
					 "tag=5000 size=1); 1 so far"
				       : "[obs-lumavey-plugin] Ignoring audio packets that hold no AAC frame (type=102 "
					 "tag=5000 size=1); 1 so far";
	EXPECT_EQ(this->log.count(told, LOG_INFO), 1u);
	EXPECT_EQ(this->log.lines().size(), 1u) << "one line for the whole flood (a minute has not passed)";

	// Empty payloads are queued as ever, and packets of the other type too.
	const size_t before = TypeParam::outputs();
	this->decoder.input({}, TypeParam::kType, 0);
	this->decoder.input({0x00}, video ? 102 : 101, 0);
	this->input(6);
	ASSERT_TRUE(TypeParam::waitForOutputs(before + 1, 10s));
	EXPECT_EQ(this->log.lines().size(), 1u);
}

// A stream that overloads the video decoder again and again: the first
// overload is told at once, warning and drop; the next ones within the second
// only by the counts that the next lines give, once the second is over.
TEST_F(DecodingVideoOverloadAgain, IsToldOnceASecondWithACount)
{
	const char *const warning = "[obs-lumavey-plugin] FFMpeg: Decoding queue overloaded. 6 frames behind. Please "
				    "use a lower quality setting.";
	decoder.start();
	holdWorkerOnceStartedUp();
	for (int i = 0; i < 6; i++)
		input(size_t(3 + i), 100 + i);
	OutputRecorder::instance().release();
	ASSERT_TRUE(log.waitFor(warning, 1, 10s));
	const auto first = std::chrono::steady_clock::now();
	ASSERT_TRUE(testsupport::waitUntil(
		[&] { return log.countPrefix("[obs-lumavey-plugin] FFMpeg: dropping packet") == 1; }, 10s));

	// Held again in the next picture's output (a keyframe: the drop left the
	// decoder waiting for one), so that six more queue behind it.
	OutputRecorder::instance().hold();
	input(0);
	ASSERT_TRUE(OutputRecorder::instance().waitUntilHeld(10s));
	for (int i = 0; i < 6; i++)
		input(size_t(3 + i), 200 + i);
	OutputRecorder::instance().release();
	std::this_thread::sleep_for(300ms); // the second drop, at once after the held step
	if (std::chrono::steady_clock::now() - first >= 900ms)
		GTEST_SKIP() << "the machine took a second between the two drops";

	std::vector<std::string> lines;
	for (const testsupport::LogLine &line : log.lines())
		lines.push_back(line.text);
	ASSERT_EQ(lines.size(), 2u) << "the second overload is told later";
	EXPECT_EQ(lines[0], warning);
	EXPECT_EQ(lines[1].rfind("[obs-lumavey-plugin] FFMpeg: dropping packet type=101 tag=105 size=", 0), 0u)
		<< lines[1];
	EXPECT_NE(lines[1].find(" (5 more since the last such line)"), std::string::npos) << lines[1];

	// The next step after the second tells the six of the second drop; the
	// next overload's warning counts the one not told.
	std::this_thread::sleep_until(first + 1100ms);
	input(0);
	EXPECT_TRUE(log.waitFor("[obs-lumavey-plugin] FFMpeg: 6 more packets dropped", 1, 10s));
	ASSERT_TRUE(VideoTraits::waitForOutputs(5, 10s));
	OutputRecorder::instance().hold();
	input(0);
	ASSERT_TRUE(OutputRecorder::instance().waitUntilHeld(10s));
	for (int i = 0; i < 6; i++)
		input(size_t(3 + i), 300 + i);
	OutputRecorder::instance().release();
	EXPECT_TRUE(log.waitFor(std::string(warning) + " (1 more since the last such line)", 1, 10s));
}

TYPED_TEST(DecodingWorker, BacklogWhileStartingUpIsDecodedNotDropped)
{
	// Many sources starting together: the first packet's step (opening,
	// the first keyframe) takes long and the queue fills beyond the
	// overload threshold. The decoder catches up; nothing is thrown away.
	const int queued = std::is_same_v<TypeParam, VideoTraits> ? 12 : 30;
	this->decoder.start();
	this->holdWorkerOnFirstPacket();
	for (int i = 1; i <= queued; i++)
		this->input(size_t(i));
	OutputRecorder::instance().release();
	ASSERT_TRUE(TypeParam::waitForOutputs(size_t(queued) + 1, 20s)) << TypeParam::outputs() << " outputs";
	EXPECT_EQ(this->log.countPrefix("[obs-lumavey-plugin] ", LOG_WARNING), 0u);
	EXPECT_EQ(this->log.countPrefix("[obs-lumavey-plugin] FFMpeg: dropping packet"), 0u);

	// Once the start-up is over and the decoder has caught up, the rule holds again.
	std::this_thread::sleep_for(std::chrono::nanoseconds(StartupGrace::kMinimumNs) + 100ms);
	this->input(size_t(queued) + 1);
	ASSERT_TRUE(TypeParam::waitForOutputs(size_t(queued) + 2, 10s));
	OutputRecorder::instance().hold();
	this->input(size_t(queued) + 2);
	ASSERT_TRUE(OutputRecorder::instance().waitUntilHeld(10s));
	const int threshold = std::is_same_v<TypeParam, VideoTraits> ? 6 : 26;
	for (int i = 0; i < threshold; i++)
		this->input(size_t(queued + 3 + i) % TypeParam::payloads().size());
	OutputRecorder::instance().release();
	EXPECT_TRUE(this->log.waitFor(std::string(std::is_same_v<TypeParam, VideoTraits>
							  ? "[obs-lumavey-plugin] FFMpeg: Decoding queue overloaded. 6 "
							    "frames behind. Please use a lower quality setting."
							  : "[obs-lumavey-plugin] Audio Decoding queue overloaded. 26 "
							    "frames behind. Please use a lower quality setting."),
				      1, 10s));
}

TYPED_TEST(DecodingWorker, FloodWhileStartingUpIsNoStartUp)
{
	// More than two seconds of stream waiting: the rule does not wait.
	const int queued = StartupGrace::kMaxBacklog + 10;
	this->decoder.start();
	this->holdWorkerOnFirstPacket();
	for (int i = 1; i <= queued; i++)
		this->input(size_t(i) % TypeParam::payloads().size());
	OutputRecorder::instance().release();
	const std::string warning = std::string(std::is_same_v<TypeParam, VideoTraits>
							? "[obs-lumavey-plugin] FFMpeg: Decoding queue overloaded. "
							: "[obs-lumavey-plugin] Audio Decoding queue overloaded. ") +
				    std::to_string(queued) + " frames behind. Please use a lower quality setting.";
	EXPECT_TRUE(this->log.waitFor(warning, 1, 10s));
}

class DecodingVideoWorker : public DecodingWorker<VideoTraits> {};

// After the overload rule has thrown packets away, the pictures that refer
// to them would come out corrupted: nothing is output until a keyframe the
// decoder can start from, so every picture shown is one that ffmpeg also
// decodes from the stream, bit for bit.
struct DropCase {
	const char *name;
	bool parameterSetsOnlyFirst; // else before every keyframe
	size_t firstAfterDrop;       // the first picture shown again (keyframes every 10)
};

void PrintTo(const DropCase &c, std::ostream *os)
{
	*os << c.name;
}

class DecodingVideoDrop : public DecodingWorker<VideoTraits>, public testing::WithParamInterface<DropCase> {};

TEST_P(DecodingVideoDrop, OutputsOnlyPicturesFfmpegDecodes)
{
	const DropCase &c = GetParam();
	const std::string args = x264Args(320, 240, 40, "-pix_fmt yuv420p -g 10");
	Payloads units = h264AccessUnits(args);
	if (c.parameterSetsOnlyFirst)
		units = withParameterSetsOnlyFirst(units);
	ASSERT_EQ(units.size(), 40u);
	std::vector<uint32_t> reference = referenceLumaHashes(h264File(args), 320, 240);
	ASSERT_EQ(reference.size(), 40u);

	decoder.start();
	startUp([&](size_t i) { decoder.input(units[i], VideoTraits::kType, int(i)); });
	OutputRecorder::instance().hold();
	decoder.input(units[2], VideoTraits::kType, 2);
	ASSERT_TRUE(OutputRecorder::instance().waitUntilHeld(10s));
	for (int i = 3; i < 9; i++) // six behind: all dropped
		decoder.input(units[size_t(i)], VideoTraits::kType, i);
	OutputRecorder::instance().release();
	ASSERT_TRUE(log.waitFor("[obs-lumavey-plugin] FFMpeg: Decoding queue overloaded. 6 frames behind. Please use "
				"a lower quality setting.",
				1, 10s));
	// The drop takes what is queued until the queue is empty, packets that
	// come meanwhile too: the rest goes in once the last of the six is gone
	// (and the worker has had time to see the queue empty).
	ASSERT_TRUE(testsupport::waitUntil(
		[&] { return log.countPrefix("[obs-lumavey-plugin] FFMpeg: dropping packet type=101 tag=8 ") == 1; },
		10s));
	std::this_thread::sleep_for(100ms);
	// The rest of the stream, each picture from the keyframe on fed once the
	// one before has come out, so that nothing more is dropped.
	for (size_t i = 9; i < units.size(); i++) {
		decoder.input(units[i], VideoTraits::kType, int(i));
		if (i >= c.firstAfterDrop) {
			ASSERT_TRUE(VideoTraits::waitForOutputs(3 + i + 1 - c.firstAfterDrop, 10s))
				<< VideoTraits::outputs() << " outputs after packet " << i;
		}
	}
	std::this_thread::sleep_for(200ms);
	decoder.stop();

	std::vector<uint32_t> shown;
	for (const VideoOutput &output : OutputRecorder::instance().video())
		shown.push_back(output.lumaHash);
	std::vector<uint32_t> wanted = {reference[0], reference[1], reference[2]};
	wanted.insert(wanted.end(), reference.begin() + long(c.firstAfterDrop), reference.end());
	EXPECT_EQ(shown, wanted) << "a picture was shown that ffmpeg does not decode from the stream";
	EXPECT_EQ(log.countPrefix("[obs-lumavey-plugin] Error"), 0u);
}

INSTANTIATE_TEST_SUITE_P(DecodingDrops, DecodingVideoDrop,
			 testing::Values(DropCase{"ParameterSetsWithEveryKeyframe", false, 10},
					 // The dropped packets held no parameter sets: the decoder's own still hold.
					 DropCase{"ParameterSetsOnlyAtTheStart", true, 10}),
			 [](const testing::TestParamInfo<DropCase> &info) { return info.param.name; });

TEST_F(DecodingVideoWorker, EmptyPayloadsAreNoBacklog)
{
	decoder.start();
	holdWorkerOnceStartedUp();
	for (int i = 0; i < 20; i++)
		decoder.input({}, VideoTraits::kType, 500 + i);
	input(3);
	input(4);
	OutputRecorder::instance().release();
	ASSERT_TRUE(VideoTraits::waitForOutputs(5, 10s));
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(log.countPrefix("[obs-lumavey-plugin] FFMpeg:"), 0u);
	EXPECT_TRUE(log.lines().empty());
}

TEST_F(DecodingVideoWorker, FlushWaitsForThePacketInProgressThenTheNextPacketReopens)
{
	decoder.start();
	holdWorkerOnFirstPacket();
	input(1);
	input(2);

	std::atomic<bool> flushed{false};
	std::thread flusher([&] {
		decoder.flush();
		flushed = true;
	});
	// The held step owns the decode lock: flush cannot finish until it ends.
	std::this_thread::sleep_for(200ms);
	EXPECT_FALSE(flushed) << "flush returned while a packet was being decoded";
	OutputRecorder::instance().release();
	flusher.join();
	EXPECT_TRUE(flushed);

	// The two queued packets were discarded, not decoded.
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(VideoTraits::outputs(), 1u);
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 1u);

	// The next packet opens a fresh decoder (the keyframe carries its parameter sets).
	input(0);
	ASSERT_TRUE(VideoTraits::waitForOutputs(2, 10s));
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 2u);
	EXPECT_TRUE(log.lines().empty());
}

class DecodingAudioWorker : public DecodingWorker<AudioTraits> {};

TEST_F(DecodingAudioWorker, FlushNeitherWaitsNorDiscards)
{
	decoder.start();
	holdWorkerOnFirstPacket();
	input(1);
	input(2);
	input(3);
	auto flushing = std::async(std::launch::async, [this] { decoder.flush(); });
	EXPECT_EQ(flushing.wait_for(5s), std::future_status::ready) << "audio flush waited for the worker";
	OutputRecorder::instance().release();
	ASSERT_TRUE(AudioTraits::waitForOutputs(4, 10s));
	EXPECT_EQ(OutputRecorder::instance().findDecoderCalls(), 1u);
}

} // namespace
