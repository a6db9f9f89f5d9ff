// SPDX-License-Identifier: GPL-2.0-or-later
// The packet path: the stream's bytes cut by the framing, routed by type into
// the H.264 and the AAC decoder (the real FFmpeg) as the camera source routes
// them, one decode step per packet as the decoders' workers take them.
//
// Every input is followed by a known-good tail from the simulator: two groups
// of pictures, each a keyframe with its parameter sets and the pictures after
// it, and the AAC frames of a tone over the same time. Whatever the input did,
// the tail must bring picture and sound back. The checks, by name:
//  - picture: pictures of the tail are shown (the frame number drawn into the
//    test picture tells): the video decoder has not died;
//  - sequence: from the first of them on, each of the tail's pictures in
//    turn: nothing lost, corrupted, foreign or out of order in between;
//  - keyframe: the first of them is the tail's first keyframe, so a keyframe
//    after whatever came before brings the picture back at once;
//  - bit-exact: they are bit for bit what a fresh decoder makes of the tail;
//  - sound: every AAC frame of the tail but the first gives sound, and the
//    last is not silent;
//  - layout: no sound is handed over without a speaker layout and sample
//    format that libobs knows (libobs cannot resample it and drops it).
// A failed check aborts with a message saying which. The environment variable
// LUMAVEY_FUZZ_CHECKS picks the checks (a comma-separated list; default
// "picture,sequence,keyframe,bit-exact,sound,layout"); LUMAVEY_FUZZ_FFMPEG_LOG=1
// lets FFmpeg's own log through, for reproducing a finding.
// Every picture and every sound handed over is read in full, so a description
// that does not match its buffers shows under AddressSanitizer.
//
// Seams: the decoders' outputFunction hooks take the output (a libobs source
// is not needed to see what would reach it), and the routing is the camera
// source's switch on the type word repeated here: LumaveyInput cannot be
// made without a device manager and its threads, which would make decoding
// run on workers in an order no input can fix.

#include "decoding/ffmpeg_audio_decoder.hpp"
#include "decoding/ffmpeg_video_decoder.hpp"
#include "portal/simple_data_packet_protocol.hpp"
#include "stream_material.hpp"

#include "devicesim/test_pattern.hpp"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

#include <media-io/audio-io.h>
#include <util/base.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using fuzzing::WirePacket;

constexpr uint32_t kVideoPacket = 101;
constexpr uint32_t kAudioPacket = 102;

[[noreturn]] void fail(const char *format, ...);

// Which checks run; LUMAVEY_FUZZ_CHECKS may turn some off.
struct Checks {
	bool picture = true, sequence = true, keyframe = true, bitExact = true, sound = true, layout = true;
};
Checks checks;
bool tracing = false;

// ---- What the decoders hand over ---------------------------------------

struct Picture {
	uint32_t width = 0, height = 0;
	video_format format = VIDEO_FORMAT_NONE;
	uint64_t hash = 0;              // of every visible byte of every plane
	std::optional<uint32_t> number; // the test picture's frame number, when it can be read
	bool sameAs(const Picture &o) const
	{
		return width == o.width && height == o.height && format == o.format && hash == o.hash;
	}
};

struct Sound {
	float peak = 0; // float formats only; others count as loud
};

struct Plane {
	size_t rowBytes, rows;
};

// The planes libobs reads for a picture of this format and size.
std::vector<Plane> planesOf(video_format format, size_t w, size_t h)
{
	const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
	switch (format) {
	case VIDEO_FORMAT_I420:
		return {{w, h}, {cw, ch}, {cw, ch}};
	case VIDEO_FORMAT_NV12:
		return {{w, h}, {2 * cw, ch}};
	case VIDEO_FORMAT_I422:
		return {{w, h}, {cw, h}, {cw, h}};
	case VIDEO_FORMAT_I444:
		return {{w, h}, {w, h}, {w, h}};
	case VIDEO_FORMAT_I010:
		return {{2 * w, h}, {2 * cw, ch}, {2 * cw, ch}};
	case VIDEO_FORMAT_P010:
		return {{2 * w, h}, {4 * cw, ch}};
	case VIDEO_FORMAT_I210:
		return {{2 * w, h}, {2 * cw, h}, {2 * cw, h}};
	case VIDEO_FORMAT_I412:
		return {{2 * w, h}, {2 * w, h}, {2 * w, h}};
	case VIDEO_FORMAT_YVYU:
	case VIDEO_FORMAT_YUY2:
	case VIDEO_FORMAT_UYVY:
		return {{4 * cw, h}};
	case VIDEO_FORMAT_RGBA:
	case VIDEO_FORMAT_BGRA:
	case VIDEO_FORMAT_BGRX:
		return {{4 * w, h}};
	default:
		fail("video: a picture in libobs format %d, which this check does not know", int(format));
	}
}

uint64_t fnv1a(uint64_t hash, const uint8_t *bytes, size_t n)
{
	for (size_t i = 0; i < n; i++)
		hash = (hash ^ bytes[i]) * 0x100000001b3ull;
	return hash;
}

Picture readPicture(const obs_source_frame2 *frame)
{
	Picture picture{frame->width, frame->height, frame->format, 0xcbf29ce484222325ull, std::nullopt};
	const std::vector<Plane> planes = planesOf(frame->format, frame->width, frame->height);
	for (size_t i = 0; i < planes.size(); i++) {
		if (!frame->data[i] || frame->linesize[i] < planes[i].rowBytes)
			fail("video: plane %zu of a %ux%u picture (format %d) has %s, row stride %u", i, frame->width,
			     frame->height, int(frame->format), frame->data[i] ? "data" : "no data",
			     frame->linesize[i]);
		for (size_t row = 0; row < planes[i].rows; row++)
			picture.hash =
				fnv1a(picture.hash, frame->data[i] + row * frame->linesize[i], planes[i].rowBytes);
	}
	// 8-bit luma in plane 0.
	if (frame->format == VIDEO_FORMAT_I420 || frame->format == VIDEO_FORMAT_NV12 ||
	    frame->format == VIDEO_FORMAT_I422 || frame->format == VIDEO_FORMAT_I444)
		picture.number = devicesim::readFrameNumber(frame->data[0], int(frame->linesize[0]), int(frame->width),
							    int(frame->height));
	return picture;
}

Sound readSound(const obs_source_audio *audio)
{
	Sound sound;
	const size_t channels = get_audio_channels(audio->speakers);
	const size_t sampleBytes = get_audio_bytes_per_channel(audio->format);
	if (channels == 0 || sampleBytes == 0) {
		if (checks.layout)
			fail("layout: sound handed over with speaker layout %d (%zu channels) and sample format %d "
			     "(%zu-byte samples)",
			     int(audio->speakers), channels, int(audio->format), sampleBytes);
		return sound; // nothing that says how much there is to read
	}
	const bool planar = is_audio_planar(audio->format);
	const size_t planes = planar ? channels : 1;
	const size_t planeBytes = size_t(audio->frames) * sampleBytes * (planar ? 1 : channels);
	const bool isFloat = audio->format == AUDIO_FORMAT_FLOAT || audio->format == AUDIO_FORMAT_FLOAT_PLANAR;
	for (size_t i = 0; i < planes; i++) {
		if (!audio->data[i])
			fail("audio: plane %zu of %zu has no data", i, planes);
		if (!isFloat) {
			volatile uint8_t sink = 0;
			for (size_t b = 0; b < planeBytes; b++)
				sink = sink ^ audio->data[i][b];
			sound.peak = 1;
			continue;
		}
		const float *samples = reinterpret_cast<const float *>(audio->data[i]);
		for (size_t s = 0; s < planeBytes / sizeof(float); s++)
			sound.peak = std::max(sound.peak, std::fabs(samples[s]));
	}
	return sound;
}

struct Capture {
	std::vector<Picture> pictures;
	std::vector<Sound> sounds;
	size_t logLines = 0;
	std::string lastLogLine;

	void clear()
	{
		pictures.clear();
		sounds.clear();
		logLines = 0;
		lastLogLine.clear();
	}
};

// The output hooks are plain function pointers: one capture per process.
Capture capture;

void capturePicture(obs_source_t *, const obs_source_frame2 *frame)
{
	capture.pictures.push_back(readPicture(frame));
	if (tracing) {
		const Picture &p = capture.pictures.back();
		fprintf(stderr, "  picture %ux%u format %d hash %016llx frame number %s\n", p.width, p.height,
			int(p.format), static_cast<unsigned long long>(p.hash),
			p.number ? std::to_string(*p.number).c_str() : "none");
	}
}

void captureSound(obs_source_t *, const obs_source_audio *audio)
{
	capture.sounds.push_back(readSound(audio));
	if (tracing)
		fprintf(stderr, "  sound %u frames at %u Hz, speakers %d, format %d, peak %g\n", audio->frames,
			audio->samples_per_sec, int(audio->speakers), int(audio->format),
			double(capture.sounds.back().peak));
}

void captureLog(int, const char *format, va_list args, void *)
{
	char line[256];
	vsnprintf(line, sizeof line, format, args);
	capture.logLines++;
	capture.lastLogLine = line;
}

obs_source_t *placeholderSource()
{
	static int placeholder;
	return reinterpret_cast<obs_source_t *>(&placeholder);
}

// ---- The path under test -------------------------------------------------

// One line a packet; for H.264 the type and size of each NAL unit.
void trace(const WirePacket &packet)
{
	fprintf(stderr, "packet type %u tag %u, %zu bytes", packet.type, packet.tag, packet.payload.size());
	if (packet.type == kVideoPacket) {
		const std::vector<uint8_t> &b = packet.payload;
		std::vector<size_t> starts;
		for (size_t i = 0; i + 3 <= b.size(); i++)
			if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
				starts.push_back(i + 3);
		for (size_t k = 0; k < starts.size(); k++) {
			const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
			if (starts[k] < b.size())
				fprintf(stderr, " [nal %d, %zu]", b[starts[k]] & 0x1f, end - starts[k]);
		}
	}
	fputc('\n', stderr);
}

struct Decoders {
	FFMpegVideoDecoder video;
	FFMpegAudioDecoder audio;

	Decoders()
	{
		video.source = placeholderSource();
		video.outputFunction = capturePicture;
		audio.source = placeholderSource();
		audio.outputFunction = captureSound;
	}

	void route(const WirePacket &packet)
	{
		const QueuedPacket queued{packet.payload, int32_t(packet.type), int32_t(packet.tag)};
		if (tracing)
			trace(packet);
		switch (packet.type) {
		case kVideoPacket:
			video.decodePacket(queued);
			break;
		case kAudioPacket:
			audio.decodePacket(queued);
			break;
		default:
			break;
		}
	}
};

// ---- The known-good tail ---------------------------------------------------

constexpr int kTailPictures = 20; // two keyframes with the simulator's interval
constexpr uint32_t kTailFirstNumber = 5000;

struct Tail {
	std::vector<WirePacket> packets;
	std::vector<Picture> pictures; // as a fresh decoder gives them, in order
	size_t audioPackets = 0;
};

Tail tail;

[[noreturn]] void fail(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	fputs("packet path check failed: ", stderr);
	vfprintf(stderr, format, args);
	fprintf(stderr, "\n(%zu libobs log lines during the input and its tail; the last: \"%s\")\n", capture.logLines,
		capture.lastLogLine.c_str());
	va_end(args);
	abort();
}

void makeTail()
{
	tail.packets = fuzzing::simulatorPackets(fuzzing::StreamShape{}, kTailPictures, kTailFirstNumber);
	if (tail.packets.empty())
		fail("setup: the simulator's encoders (libx264, FFmpeg's AAC encoder) cannot be opened");
	for (const WirePacket &p : tail.packets)
		tail.audioPackets += p.type == kAudioPacket;

	capture.clear();
	{
		Decoders fresh;
		for (const WirePacket &p : tail.packets)
			fresh.route(p);
	}
	if (capture.pictures.size() != kTailPictures || capture.sounds.size() != tail.audioPackets)
		fail("setup: fresh decoders gave %zu pictures and %zu sounds for the tail's %d pictures and %zu "
		     "AAC frames",
		     capture.pictures.size(), capture.sounds.size(), kTailPictures, tail.audioPackets);
	for (uint32_t i = 0; i < kTailPictures; i++)
		if (capture.pictures[i].number != kTailFirstNumber + i)
			fail("setup: the tail's picture %u does not show its frame number", i);
	tail.pictures = capture.pictures;
}

std::string describe(const Picture &p)
{
	std::ostringstream out;
	out << p.width << "x" << p.height << " format " << int(p.format) << ", ";
	if (p.number)
		out << "frame number " << *p.number;
	else
		out << "no frame number";
	return out.str();
}

void checkTail(size_t firstTailPicture, size_t firstTailSound)
{
	if (checks.picture || checks.sequence || checks.keyframe || checks.bitExact) {
		const std::vector<Picture> shown(capture.pictures.begin() + ptrdiff_t(firstTailPicture),
						 capture.pictures.end());
		auto tailIndex = [](const Picture &p) -> std::optional<uint32_t> {
			if (p.number && *p.number >= kTailFirstNumber && *p.number < kTailFirstNumber + kTailPictures)
				return *p.number - kTailFirstNumber;
			return std::nullopt;
		};
		// Pictures held back from before the tail may come out first.
		auto first = std::find_if(shown.begin(), shown.end(), [&](const Picture &p) { return tailIndex(p); });
		if (first == shown.end())
			fail("picture: the tail's %d pictures, keyframes with their parameter sets among them, showed "
			     "none of them (%zu pictures came out during the tail)",
			     kTailPictures, shown.size());
		const uint32_t firstIndex = *tailIndex(*first);
		if (checks.keyframe && firstIndex != 0)
			fail("keyframe: the tail's first keyframe (with its parameter sets) was not shown: the first of the "
			     "tail's pictures to come out was its picture %u",
			     firstIndex);
		for (auto p = first; p != shown.end(); ++p) {
			const uint32_t expected = firstIndex + uint32_t(p - first);
			if (checks.sequence && tailIndex(*p) != expected)
				fail("sequence: where the tail's picture %u belongs came a picture of %s", expected,
				     describe(*p).c_str());
			if (checks.bitExact && tailIndex(*p) == expected && !p->sameAs(tail.pictures[expected]))
				fail("bit-exact: the tail's picture %u (%s) is not bit for bit what a fresh decoder makes "
				     "of it",
				     expected, describe(*p).c_str());
		}
	}
	if (checks.sound) {
		const size_t sounds = capture.sounds.size() - firstTailSound;
		if (sounds + 1 < tail.audioPackets)
			fail("sound: the tail's %zu AAC frames, one a packet, gave %zu frames of sound: the audio "
			     "decoder no longer decodes what it is sent",
			     tail.audioPackets, sounds);
		if (capture.sounds.back().peak < 0.05f)
			fail("sound: the tail's last AAC frame came out silent (peak %g; the tone's is 0.5)",
			     double(capture.sounds.back().peak));
	}
}

bool listed(const std::string &list, const std::string &name)
{
	std::istringstream in(list);
	for (std::string item; std::getline(in, item, ',');)
		if (item == name)
			return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The framing announces each object on standard output.
	int null = open("/dev/null", O_WRONLY);
	if (null >= 0) {
		dup2(null, STDOUT_FILENO);
		close(null);
	}
	base_set_log_handler(captureLog, nullptr);
	// FFmpeg's complaints about broken input, unless asked for when
	// reproducing a finding.
	if (!getenv("LUMAVEY_FUZZ_FFMPEG_LOG"))
		av_log_set_level(AV_LOG_QUIET);

	if (const char *list = getenv("LUMAVEY_FUZZ_CHECKS")) {
		checks.picture = listed(list, "picture");
		checks.sequence = listed(list, "sequence");
		checks.keyframe = listed(list, "keyframe");
		checks.bitExact = listed(list, "bit-exact");
		checks.sound = listed(list, "sound");
		checks.layout = listed(list, "layout");
	}
	auto onOff = [](bool on) {
		return on ? "on" : "off";
	};
	fprintf(stderr,
		"packet path: checks: picture %s, sequence %s, keyframe %s, bit-exact %s, sound %s, layout %s\n",
		onOff(checks.picture), onOff(checks.sequence), onOff(checks.keyframe), onOff(checks.bitExact),
		onOff(checks.sound), onOff(checks.layout));
	// FFmpeg decodes on the calling thread: slice threading needs several
	// slices a picture, which the simulator's stream does not have, and
	// starting a dozen threads for each input would cost most of the time.
	// The decoders' threading is the threaded tests' business.
	av_cpu_force_count(1);
	makeTail();
	tracing = getenv("LUMAVEY_FUZZ_TRACE") != nullptr;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	capture.clear();
	Decoders decoders;
	{
		portal::SimpleDataPacketProtocol framing;
		for (auto &p : framing.processData(std::vector<uint8_t>(data, data + size)))
			decoders.route(WirePacket{p.version, p.type, p.tag, std::move(p.data)});
	}

	const size_t firstTailPicture = capture.pictures.size();
	const size_t firstTailSound = capture.sounds.size();
	if (tracing)
		fputs("the tail:\n", stderr);
	for (const WirePacket &p : tail.packets)
		decoders.route(p);
	checkTail(firstTailPicture, firstTailSound);
	return 0;
}

// ---- Mutations that keep the stream's packets whole -----------------------
//
// Most inputs the byte mutator makes break the framing at once. These work on
// packets: a payload mutated (its size field follows), packets lost,
// repeated, reordered, merged or split, a type word changed.

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
	std::minstd_rand random(seed);
	auto below = [&random](size_t n) {
		return n == 0 ? 0 : size_t(random() % n);
	};

	if (maxSize == 0)
		return 0;
	if (size == 0) { // the byte mutator needs one byte to work on
		data[0] = uint8_t(random());
		return 1;
	}
	std::vector<uint8_t> rest;
	std::vector<WirePacket> packets = fuzzing::fromWire(data, size, rest);
	if (packets.empty() || below(10) == 0)
		return LLVMFuzzerMutate(data, size, maxSize);

	const size_t i = below(packets.size());
	switch (below(8)) {
	case 0:
	case 1: { // the payload's bytes
		std::vector<uint8_t> &payload = packets[i].payload;
		const size_t room = maxSize > size ? maxSize - size : 0;
		if (payload.empty())
			payload.push_back(uint8_t(random()));
		const size_t used = payload.size();
		payload.resize(used + std::min<size_t>(room, 64));
		payload.resize(LLVMFuzzerMutate(payload.data(), used, payload.size()));
		break;
	}
	case 2: // lost
		packets.erase(packets.begin() + ptrdiff_t(i));
		break;
	case 3: // repeated
		packets.insert(packets.begin() + ptrdiff_t(i), packets[i]);
		break;
	case 4: // moved
		std::swap(packets[i], packets[below(packets.size())]);
		break;
	case 5: // two payloads of one type in one packet
		for (size_t j = i + 1; j < packets.size(); j++) {
			if (packets[j].type == packets[i].type) {
				packets[i].payload.insert(packets[i].payload.end(), packets[j].payload.begin(),
							  packets[j].payload.end());
				packets.erase(packets.begin() + ptrdiff_t(j));
				break;
			}
		}
		break;
	case 6: { // one payload in two packets
		WirePacket second = packets[i];
		const size_t cut = below(packets[i].payload.size() + 1);
		packets[i].payload.resize(cut);
		second.payload.erase(second.payload.begin(), second.payload.begin() + ptrdiff_t(cut));
		packets.insert(packets.begin() + ptrdiff_t(i) + 1, std::move(second));
		break;
	}
	default: { // the type word
		static constexpr uint32_t kTypes[] = {kVideoPacket, kAudioPacket, 0, 100, 103, 0xffffffffu};
		packets[i].type = kTypes[below(std::size(kTypes))];
		break;
	}
	}

	std::vector<uint8_t> wire = fuzzing::toWire(packets);
	wire.insert(wire.end(), rest.begin(), rest.end());
	if (wire.size() > maxSize)
		return LLVMFuzzerMutate(data, size, maxSize);
	std::copy(wire.begin(), wire.end(), data);
	return wire.size();
}

// Crossing two inputs at packet boundaries: the front of one stream, the
// back of the other.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t *data1, size_t size1, const uint8_t *data2, size_t size2,
					    uint8_t *out, size_t maxOutSize, unsigned int seed)
{
	std::minstd_rand random(seed);
	std::vector<uint8_t> rest1, rest2;
	std::vector<WirePacket> first = fuzzing::fromWire(data1, size1, rest1);
	std::vector<WirePacket> second = fuzzing::fromWire(data2, size2, rest2);
	const size_t keep = first.empty() ? 0 : random() % (first.size() + 1);
	const size_t from = second.empty() ? 0 : random() % (second.size() + 1);
	first.resize(keep);
	first.insert(first.end(), second.begin() + ptrdiff_t(from), second.end());
	std::vector<uint8_t> wire = fuzzing::toWire(first);
	wire.insert(wire.end(), rest2.begin(), rest2.end());
	const size_t n = std::min(wire.size(), maxOutSize);
	std::copy(wire.begin(), wire.begin() + ptrdiff_t(n), out);
	return n;
}
