// SPDX-License-Identifier: GPL-2.0-or-later
// The OBS test host against the real libobs under X (Xvfb in CI): the program
// picture of one of OBS's own sources, PNG output, and frames and sound pushed
// through the host's own async source.

#include "obshost/host.hpp"
#include "obshost/test_async_source.hpp"
#include "support/tone_reading.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <obs.h>
#include <util/platform.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

using namespace std::chrono_literals;

namespace {

// Runs a fresh obshost::Host for each test and checks what libobs puts out for known input. A test
// makes a source the program, waits up to five seconds for a frame filled with the expected
// colour, then inspects that frame, its PNG form or the mixed sound. The wait is needed because
// libobs renders on its own threads, so a change shows only some frames later. Colour checks go
// through fills and near and so share one tolerance. Async sources declared in a test body are
// destroyed before TearDown resets the host.
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kTolerance = 5; // levels per channel, after OBS's YUV round trip

struct NamedColour {
	const char *name;
	obshost::Frame::Rgb rgb;
};

// Colours away from the clipping ends, so a wrong matrix or range shows.
const NamedColour kColours[] = {
	{"red", {200, 30, 30}},
	{"green", {40, 180, 60}},
	{"blue", {20, 40, 220}},
	{"grey", {128, 128, 128}},
};

// Each channel is judged alone: for a red of 200, readings from 195 to 205 pass.
bool near(const obshost::Frame::Rgb &a, const obshost::Frame::Rgb &b)
{
	return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance &&
	       std::abs(a.b - b.b) <= kTolerance;
}

// The whole canvas shows colour: the centre and a point near each corner.
bool fills(const obshost::Frame &frame, const obshost::Frame::Rgb &colour)
{
	const uint32_t w = frame.width, h = frame.height;
	// The outer points lie two pixels in from the edges: on 640x360 they are (2, 2), (637, 2), (2,
	// 357) and (637, 357). A width or height below 3 would wrap the unsigned subtraction.
	const uint32_t points[][2] = {{w / 2, h / 2}, {2, 2}, {w - 3, 2}, {2, h - 3}, {w - 3, h - 3}};
	for (const auto &p : points)
		if (!near(frame.rgbAt(p[0], p[1]), colour))
			return false;
	return true;
}

std::string describe(const obshost::Frame::Rgb &c)
{
	return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

uint32_t toObsColour(const obshost::Frame::Rgb &c) // 0xAABBGGRR
{
	// Alpha is fixed at opaque. The red {200, 30, 30} becomes 0xff1e1ec8, with red in the lowest
	// byte.
	return 0xff000000u | static_cast<uint32_t>(c.b) << 16 | static_cast<uint32_t>(c.g) << 8 |
	       static_cast<uint32_t>(c.r);
}

uint64_t steadyNs()
{
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
					     std::chrono::steady_clock::now().time_since_epoch())
					     .count());
}

class ObshostTest : public ::testing::Test {
protected:
	// A fatal failure here makes gtest skip the test body but still run TearDown, where resetting
	// an empty host does nothing.
	void SetUp() override
	{
		ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display: source scripts/xvfb.sh; start_xvfb";
		host = std::make_unique<obshost::Host>(obshost::HostOptions{kWidth, kHeight, 30, 48000});
		ASSERT_TRUE(host->ok());
	}
	void TearDown() override { host.reset(); }

	// A colour source of the canvas's size from OBS's own image-source plug-in.
	obs_source_t *makeColourSource(const obshost::Frame::Rgb &colour)
	{
		// The module has to be loaded first, as it registers the colour source type created below.
		// Callers must check for null.
		if (!host->loadSystemModule("image-source"))
			return nullptr;
		obs_data_t *settings = obs_data_create();
		obs_data_set_int(settings, "color", toObsColour(colour));
		obs_data_set_int(settings, "width", kWidth);
		obs_data_set_int(settings, "height", kHeight);
		obs_source_t *source = host->createSource("color_source_v3", "colour", settings);
		obs_data_release(settings);
		return source;
	}

	std::unique_ptr<obshost::Host> host;
};

TEST_F(ObshostTest, ColourSourceOfOwnPluginReachesProgramInItsColour)
{
	obs_source_t *source = makeColourSource(kColours[0].rgb);
	ASSERT_NE(source, nullptr);
	host->setProgram(source);

	// The one source is updated in place. It already has the first colour, so only the later
	// passes prove that an update reaches the program.
	for (const auto &colour : kColours) {
		SCOPED_TRACE(colour.name);
		obs_data_t *settings = obs_data_create();
		obs_data_set_int(settings, "color", toObsColour(colour.rgb));
		obs_source_update(source, settings);
		obs_data_release(settings);

		// Read before the wait, as the lower bound for the arrival time checked below.
		const uint64_t before = steadyNs();
		host->clear();
		EXPECT_TRUE(host->waitForFrame([&](const obshost::Frame &f) { return fills(f, colour.rgb); }, 5s))
			<< "centre shows "
			<< (host->lastFrame() ? describe(host->lastFrame()->rgbAt(kWidth / 2, kHeight / 2))
					      : "no frame")
			<< ", expected " << describe(colour.rgb);
		const uint64_t after = steadyNs();

		// Frames carry the canvas size and an arrival time on the steady clock.
		const auto last = host->lastFrame();
		ASSERT_TRUE(last);
		EXPECT_EQ(last->width, kWidth);
		EXPECT_EQ(last->height, kHeight);
		EXPECT_EQ(last->y.size(), size_t{kWidth} * kHeight);
		// Chroma is one interleaved plane at half resolution both ways: 320 x 180 pairs for this
		// canvas, or 115200 bytes, half the size of y.
		EXPECT_EQ(last->uv.size(), size_t{kWidth} * kHeight / 2);
		EXPECT_GE(last->arrivalNs, before);
		EXPECT_LE(last->arrivalNs, after);
		EXPECT_GE(host->frameCount(), host->frames().size());
	}
}

// Decodes a PNG file with FFmpeg; empty frame on failure.
std::unique_ptr<AVFrame, void (*)(AVFrame *)> decodePng(const std::string &path)
{
	// av_frame_free takes the address of a pointer, so the lambda adapts it to the deleter form
	// unique_ptr calls. Capturing nothing, it converts to the plain function pointer in the return
	// type.
	auto freeFrame = [](AVFrame *f) {
		av_frame_free(&f);
	};
	std::unique_ptr<AVFrame, void (*)(AVFrame *)> result(nullptr, freeFrame);
	std::ifstream in(path, std::ios::binary);
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (bytes.empty())
		return result;
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
	AVCodecContext *context = avcodec_alloc_context3(codec);
	AVPacket *packet = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	packet->data = bytes.data();
	packet->size = static_cast<int>(bytes.size());
	// The single packet holds the whole file, so one send and one receive give the picture. The
	// frame ends up with one owner: result on success, or freed in the other branch.
	if (avcodec_open2(context, codec, nullptr) == 0 && avcodec_send_packet(context, packet) == 0 &&
	    avcodec_receive_frame(context, frame) == 0)
		result.reset(frame);
	else
		av_frame_free(&frame);
	// The bytes belong to the vector, so the packet lets go of them before it is freed.
	packet->data = nullptr;
	packet->size = 0;
	av_packet_free(&packet);
	avcodec_free_context(&context);
	return result;
}

TEST_F(ObshostTest, SavePngWritesTheProgramPictureReadably)
{
	const obshost::Frame::Rgb colour = kColours[1].rgb;
	obs_source_t *source = makeColourSource(colour);
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	// The source needs time to show up in the program; saving earlier could write a picture
	// without the colour.
	ASSERT_TRUE(host->waitForFrame([&](const obshost::Frame &f) { return fills(f, colour); }, 5s));
	const auto frame = host->lastFrame();
	ASSERT_TRUE(frame);

	char dir[] = "/tmp/obshost-png-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string path = std::string(dir) + "/program.png";
	ASSERT_TRUE(obshost::Host::savePng(*frame, path));

	const auto png = decodePng(path);
	ASSERT_TRUE(png) << "FFmpeg cannot read " << path;
	EXPECT_EQ(png->width, static_cast<int>(kWidth));
	EXPECT_EQ(png->height, static_cast<int>(kHeight));
	// The pixel reads below step three bytes at a time and are only valid for this format.
	ASSERT_EQ(png->format, AV_PIX_FMT_RGB24);
	for (const auto &[x, y] :
	     {std::pair{kWidth / 2, kHeight / 2}, std::pair{0u, 0u}, std::pair{kWidth - 1, kHeight - 1}}) {
		// Rows are linesize bytes apart, which may be more than 3 * width because FFmpeg can pad
		// them.
		const uint8_t *px = png->data[0] + static_cast<size_t>(y) * png->linesize[0] + 3 * x;
		EXPECT_TRUE(near({px[0], px[1], px[2]}, colour))
			<< "pixel (" << x << ", " << y << ") is " << describe({px[0], px[1], px[2]});
	}

	// The host reads it back into the program's own form.
	const auto loaded = obshost::Host::loadPng(path);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->width, kWidth);
	EXPECT_EQ(loaded->height, kHeight);
	EXPECT_TRUE(fills(*loaded, colour))
		<< "centre reads back as " << describe(loaded->rgbAt(kWidth / 2, kHeight / 2));

	// The folder goes as well, so the checks below have neither a file to read nor a parent folder
	// to write into.
	remove(path.c_str());
	rmdir(dir);
	EXPECT_FALSE(obshost::Host::loadPng(path)) << "a missing file reads as a picture";

	// A path that cannot be written is reported, not ignored.
	EXPECT_FALSE(obshost::Host::savePng(*frame, std::string(dir) + "/missing-folder/program.png"));
}

TEST_F(ObshostTest, FramesPushedIntoAsyncSourceReachProgram)
{
	obshost::TestAsyncSource async(*host);
	ASSERT_NE(async.source(), nullptr);
	host->setProgram(async.source());

	// Each frame replaces the one before; clearing leaves a black program.
	for (const auto &colour : kColours) {
		SCOPED_TRACE(colour.name);
		async.outputColour(kWidth, kHeight, colour.rgb);
		EXPECT_TRUE(host->waitForFrame([&](const obshost::Frame &f) { return fills(f, colour.rgb); }, 5s))
			<< "centre shows "
			<< (host->lastFrame() ? describe(host->lastFrame()->rgbAt(kWidth / 2, kHeight / 2))
					      : "no frame");
	}
	// Black is waited for because the last colour may still be in frames already under way.
	async.clearVideo();
	EXPECT_TRUE(host->waitForFrame([](const obshost::Frame &f) { return fills(f, {0, 0, 0}); }, 5s));
}

TEST_F(ObshostTest, SoundPushedIntoAsyncSourceReachesProgramAudio)
{
	constexpr uint32_t kRate = 48000, kChunk = 1024;
	constexpr double kToneHz = 1000.0, kAmplitude = 0.5;
	obshost::TestAsyncSource async(*host);
	ASSERT_NE(async.source(), nullptr);
	host->setProgram(async.source());
	host->clear();

	// One second of tone, pushed chunk by chunk at the pace it plays.
	std::vector<float> left(kChunk), right(kChunk);
	const uint64_t start = os_gettime_ns();
	// Integer division gives 46 chunks, so 47104 samples or about 0.98 s are pushed.
	for (uint32_t chunk = 0; chunk < kRate / kChunk; ++chunk) {
		for (uint32_t i = 0; i < kChunk; ++i) {
			// Time counts from the start of the tone, not of the chunk, so the sine runs on across
			// chunk borders without a phase jump that would disturb the frequency reading.
			const double t = static_cast<double>(chunk * kChunk + i) / kRate;
			left[i] = right[i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * kToneHz * t));
		}
		struct obs_source_audio audio = {};
		audio.data[0] = reinterpret_cast<const uint8_t *>(left.data());
		audio.data[1] = reinterpret_cast<const uint8_t *>(right.data());
		audio.frames = kChunk;
		audio.speakers = SPEAKERS_STEREO;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = kRate;
		// Derived from the sample count, so rounding does not add up: chunk 1 starts 21333333 ns
		// after start. The 64-bit chunk keeps the product from overflowing before the division.
		audio.timestamp = start + uint64_t{chunk} * kChunk * 1000000000ull / kRate;
		async.outputAudio(audio);
		// Sleeps until the chunk just pushed has played out. An absolute deadline keeps the loop's
		// own running time from adding up, and it relies on os_gettime_ns and steady_clock
		// counting from the same origin.
		std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
			std::chrono::nanoseconds(audio.timestamp + kChunk * 1000000000ull / kRate)));
	}
	std::this_thread::sleep_for(500ms); // let the mixer drain what it buffered

	size_t badChannels = 0;
	std::vector<std::vector<float>> program;
	for (const auto &packet : host->audio()) {
		ASSERT_EQ(packet.channels.size(), 2u);
		EXPECT_EQ(packet.frames, kChunk);
		// Differing packets are counted and reported once after the loop, instead of one failure
		// for each packet.
		badChannels += packet.channels[0] != packet.channels[1];
		program.push_back(packet.channels[0]);
	}
	EXPECT_EQ(badChannels, 0u) << "both channels carried the same tone";
	const testsupport::ToneReading tone = testsupport::readTone(program, kRate, kToneHz, 0.8f * kAmplitude);
	ASSERT_GT(tone.samples, kRate / 2) << "less than half of the tone arrived";
	// One percent allows 990 to 1010 Hz; the peak may lie between 0.48 and 0.52.
	EXPECT_NEAR(tone.hz, kToneHz, kToneHz * 0.01);
	EXPECT_NEAR(tone.peak, kAmplitude, 0.02);

	// A poller asks for what came after the last packet it saw: exactly the later ones, in order.
	const std::vector<obshost::AudioPacket> all = host->audio();
	// With at least five packets, the first, middle and last positions tried below are distinct:
	// 0, 2 and 4 for five.
	ASSERT_GT(all.size(), 4u);
	for (const size_t seen : {size_t{0}, all.size() / 2, all.size() - 1}) {
		const std::vector<obshost::AudioPacket> later = host->audioSince(all[seen].arrivalNs);
		// A lower bound, since the program goes on producing packets after all was copied. Of 50
		// packets, seen = 25 leaves at least 24, and the last one may leave none.
		ASSERT_GE(later.size(), all.size() - 1 - seen) << "after packet " << seen;
		for (size_t i = 0; i < all.size() - 1 - seen; ++i)
			EXPECT_EQ(later[i].arrivalNs, all[seen + 1 + i].arrivalNs) << "after packet " << seen;
		// Covers newer arrivals too, which the index comparison above does not reach.
		for (const auto &packet : later)
			EXPECT_GT(packet.arrivalNs, all[seen].arrivalNs);
	}
	EXPECT_GE(host->audioSince(0).size(), all.size()) << "from the start: every kept packet";
}

} // namespace
