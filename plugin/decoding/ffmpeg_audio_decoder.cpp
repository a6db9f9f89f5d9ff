// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/ffmpeg_audio_decoder.hpp"

#include <util/base.h>
#include <util/platform.h>

namespace {

constexpr int32_t kAudioPacketType = 102;

// Overload rule: at this backlog after a step all but the newest five go.
constexpr int32_t kOverloadThreshold = 26;
constexpr int32_t kOverloadTarget = 5;

// Failed payloads in a row that gave no sound, after which the decoder is opened afresh.
constexpr int kReopenAfterBarrenFailures = 4;

// An ADTS frame is at most 8191 bytes; a payload of more than eight such is
// not sound and is not decoded (nor copied, nor kept in buffers).
constexpr size_t kPayloadLimit = 65536;

// The fixed part of an ADTS header: the sync word in its first 12 bits.
constexpr size_t kAdtsHeaderSize = 7;

bool beginsWithAdtsHeader(const std::vector<uint8_t> &data)
{
	return data.size() >= kAdtsHeaderSize && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

uint64_t durationNs(const obs_source_audio &audio)
{
	return audio.samples_per_sec ? uint64_t(audio.frames) * 1'000'000'000 / audio.samples_per_sec : 0;
}

} // namespace

FFMpegAudioDecoder::FFMpegAudioDecoder()
	: Thread("lumavey-audio"),
	  ignored("[obs-lumavey-plugin] Ignoring audio packets that hold no AAC frame (type=%d tag=%d size=%d); %llu "
		  "so far")
{
}

FFMpegAudioDecoder::~FFMpegAudioDecoder()
{
	queue.close();
	Thread::stop();
	closeCodec(codecState);
	// Packets still queued are released with the queue, undecoded.
}

void FFMpegAudioDecoder::start()
{
	Thread::start();
}

void FFMpegAudioDecoder::input(std::vector<uint8_t> data, int type, int tag, uint64_t receivedNs)
{
	if (type == kAudioPacketType && !data.empty() && !beginsWithAdtsHeader(data)) {
		ignored.note(type, tag, data.size(), receivedNs);
		return;
	}
	queue.push(std::make_unique<QueuedPacket>(QueuedPacket{std::move(data), type, tag, receivedNs}));
}

void FFMpegAudioDecoder::flush() {}

void FFMpegAudioDecoder::reserved() {}

void FFMpegAudioDecoder::stop()
{
	queue.close();
	Thread::stop();
}

void FFMpegAudioDecoder::run(std::stop_token stop)
{
	while (!stop.stop_requested()) {
		if (std::unique_ptr<QueuedPacket> packet = queue.pop())
			decodePacket(*packet);

		const uint64_t nowNs = os_gettime_ns();
		if (startupGrace.holds(queue.backlog(), queue.backlogBytes(), nowNs))
			continue;
		// Dropped audio packets are not logged.
		queue.discardBacklog(kOverloadThreshold, kOverloadTarget,
				     "[obs-lumavey-plugin] Audio Decoding queue overloaded. %d frames behind. Please "
				     "use a lower quality setting.",
				     overloadLog, nowNs, [](const QueuedPacket &) {});
	}
}

void FFMpegAudioDecoder::outputBlock(uint64_t timestamp, bool timed)
{
	const AVFrame &frame = *codecState.decodedFrame;
	// The first block, or one of another rate, format or layout: libobs's
	// count starts again from it, and the device clock is learnt again.
	// Blocks without an arrival time only count on: nothing to follow.
	if (!resampler.takes(frame) || !timed)
		clockDrift.reset();
	const double correction = timed ? clockDrift.next(timestamp) : 0.0;
	if (resampler.process(frame, correction)) {
		for (size_t i = 0; i < MAX_AV_PLANES; i++)
			outputAudio.data[i] = resampler.plane(int(i));
		outputAudio.frames = resampler.frames();
	}
	// Otherwise libswresample refused the block, which goes as it came.
	outputAudio.timestamp = timestamp;
	if (outputAudio.frames == 0)
		return;
	outputFunction(source, &outputAudio);
	clockDrift.handed(outputAudio.frames, outputAudio.samples_per_sec);
}

void FFMpegAudioDecoder::decodePacket(const QueuedPacket &packet)
{
	const uint64_t stepNs = os_gettime_ns();
	const uint64_t nowNs = packet.receivedNs ? packet.receivedNs : stepNs;

	if (!codecState.context) {
		if (openCodec(codecState, AV_CODEC_ID_AAC) < 0) {
			if (openFailureLog.allow(nowNs))
				blog(LOG_WARNING, "[obs-lumavey-plugin] Could not initialize audio decoder");
			return;
		}
		startupGrace.begin(stepNs);
		// A new decoder: the count that libobs places by starts afresh at
		// the next block's timestamp.
		resampler.reset();
		clockDrift.reset();
	}
	if (packet.type != kAudioPacketType)
		return;

	if (packet.data.size() > kPayloadLimit) {
		if (decodeErrorLog.allow(nowNs))
			blog(LOG_WARNING, "[obs-lumavey-plugin] Error decoding audio");
		return;
	}
	workingSize.add(packet.data.size());
	uint64_t untimedNs = stepNs; // blocks of a packet without arrival time follow one another
	bool gaveBlock = false;
	DecodeResult result = decodeAudio(codecState, packet.data.data(), packet.data.size(), &outputAudio, [&] {
		gaveBlock = true;
		if (!source)
			return;
		const uint64_t duration = durationNs(outputAudio);
		uint64_t timestamp;
		if (packet.receivedNs) {
			timestamp = timestamps.next(packet.receivedNs, duration);
		} else {
			timestamp = untimedNs;
			untimedNs += duration;
		}
		outputBlock(timestamp, packet.receivedNs != 0);
	});
	trimPacketBuffer(codecState, workingSize.recent());

	if (result != DecodeResult::Ok && decodeErrorLog.allow(nowNs))
		blog(LOG_WARNING, "[obs-lumavey-plugin] Error decoding audio");

	// A payload with junk after its frames fails after giving them: the
	// decoder is fine and keeps its state (reopening it would click). One
	// that takes no input, or gives nothing for payload after payload, is
	// replaced: the next packet opens a fresh decoder.
	barrenFailures = result == DecodeResult::Failed && !gaveBlock ? barrenFailures + 1 : 0;
	if (result == DecodeResult::Stuck || barrenFailures >= kReopenAfterBarrenFailures) {
		closeCodec(codecState);
		barrenFailures = 0;
	}
}
