// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/ffmpeg_video_decoder.hpp"

#include "decoding/start_code.hpp"

#include <algorithm>

#include <util/base.h>
#include <util/platform.h>
#include <util/profiler.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

constexpr int32_t kVideoPacketType = 101;

// Overload rule: at this backlog after a step the whole backlog goes.
constexpr int32_t kOverloadThreshold = 6;
constexpr int32_t kOverloadTarget = 0;

// A decoder that has taken a payload this large (and four times the size of
// the keyframe at hand) keeps buffers of that size inside libavcodec; it is
// opened afresh at a keyframe that carries its parameter sets, where nothing
// is lost by it. So is a decoder that was damaged or given other parameter
// sets: libavcodec keeps things an IDR picture does not reset (the reorder
// delay an SPS raised, coefficients of a macroblock it gave up on) and would
// show the following pictures late or wrong. A healthy stream repeats its
// parameter sets unchanged and is never reopened.
constexpr size_t kReopenFloor = size_t(8) << 20;

// One string object for both profiler calls: the profiler matches them by pointer.
const char *const kProfileName = "obs_camera_ffmpeg_decode_video";

bool tooLarge(const AccessUnitInfo::Size &size)
{
	return size.width > uint64_t(kMaxPicturePixels) || size.height > uint64_t(kMaxPicturePixels) ||
	       size.width * size.height > uint64_t(kMaxPicturePixels);
}

uint64_t payloadLimitFor(const AccessUnitInfo::Size &size)
{
	return 2 * size.rawBytes() + 65536; // and room for parameter sets, SEI, filler
}

// Before the stream has said its size: the largest picture decoded at all
// (4096x4096, 4:4:4, more than 8 bits).
const uint64_t kLargestPayloadLimit = payloadLimitFor(AccessUnitInfo::Size{uint64_t(kMaxPicturePixels), 1, 3, 14});

} // namespace

FFMpegVideoDecoder::FFMpegVideoDecoder()
	: Thread("lumavey-video"),
	  payloadLimit(kLargestPayloadLimit),
	  ignored("[obs-lumavey-plugin] FFMpeg: ignoring packets that hold no picture (type=%d tag=%d size=%d); "
		  "%llu so far")
{
}

FFMpegVideoDecoder::~FFMpegVideoDecoder()
{
	queue.close();
	Thread::stop();
	closeCodec(codecState);
	// Packets still queued are released with the queue, undecoded.
}

void FFMpegVideoDecoder::start()
{
	Thread::start();
}

void FFMpegVideoDecoder::input(std::vector<uint8_t> data, int type, int tag, uint64_t receivedNs)
{
	if (type == kVideoPacketType && !data.empty() && afterStartCode(data.data(), data.size(), 0) >= data.size()) {
		ignored.note(type, tag, data.size(), receivedNs);
		return;
	}
	queue.push(
		std::make_unique<QueuedPacket>(QueuedPacket{std::move(data), type, tag, receivedNs, flushes.load()}));
}

void FFMpegVideoDecoder::flush()
{
	// Before emptying the queue: a packet the worker holds already is of
	// the old stream (its sender was stopped before the flush).
	flushes.fetch_add(1);
	while (queue.tryPop()) {
	}
	// Waits for a step in progress to finish and output; never taken
	// together with the queue's mutex.
	std::lock_guard lock(decodeMutex);
	closeCodec(codecState);
	// The next packet starts a new stream in a fresh decoder.
	awaitingKeyframe = needSps = needPps = false;
	payloadLimit = kLargestPayloadLimit;
	timestamps.reset();
	anchor.reset();
}

void FFMpegVideoDecoder::reserved() {}

void FFMpegVideoDecoder::stop()
{
	queue.close();
	Thread::stop();
}

void FFMpegVideoDecoder::run(std::stop_token stop)
{
	while (!stop.stop_requested()) {
		if (std::unique_ptr<QueuedPacket> packet = queue.pop())
			decodePacket(*packet);

		const uint64_t nowNs = os_gettime_ns();
		// Drops that no line told yet, once their second is over.
		if (untoldDrops > 0 && dropLog.due(nowNs) && dropLog.allow(nowNs)) {
			blog(LOG_INFO, "[obs-lumavey-plugin] FFMpeg: %llu more packets dropped",
			     static_cast<unsigned long long>(untoldDrops));
			untoldDrops = 0;
		}
		if (startupGrace.holds(queue.backlog(), queue.backlogBytes(), nowNs))
			continue;
		bool lostSps = false, lostPps = false;
		uint64_t drops = 0;
		int32_t lastType = 0, lastTag = 0, lastSize = 0;
		bool dropped = queue.discardBacklog(
			kOverloadThreshold, kOverloadTarget,
			"[obs-lumavey-plugin] FFMpeg: Decoding queue overloaded. %d frames behind. Please use a lower "
			"quality setting.",
			overloadLog, nowNs, [&](const QueuedPacket &packet) {
				drops++;
				lastType = packet.type;
				lastTag = packet.tag;
				lastSize = static_cast<int32_t>(packet.data.size());
				if (packet.type != kVideoPacketType)
					return;
				AccessUnitInfo unit = AccessUnitInfo::inspect(packet.data.data(), packet.data.size());
				lostSps |= unit.sequenceParameterSet;
				lostPps |= unit.pictureParameterSet;
			});
		// One line for the drop, once it is over, naming its last packet;
		// for a stream that overloads again and again one line a second at
		// most, which counts the drops no line told.
		if (dropped && drops > 0) {
			untoldDrops += drops - 1;
			if (dropLog.allow(nowNs)) {
				if (untoldDrops > 0)
					blog(LOG_INFO,
					     "[obs-lumavey-plugin] FFMpeg: dropping packet type=%d tag=%d size=%d (%llu more "
					     "since the last such line)",
					     lastType, lastTag, lastSize, static_cast<unsigned long long>(untoldDrops));
				else
					blog(LOG_INFO,
					     "[obs-lumavey-plugin] FFMpeg: dropping packet type=%d tag=%d size=%d",
					     lastType, lastTag, lastSize);
				untoldDrops = 0;
			} else {
				untoldDrops++;
			}
		}
		if (dropped)
			awaitKeyframe(lostSps, lostPps);
	}
}

void FFMpegVideoDecoder::awaitKeyframe(bool lostSps, bool lostPps)
{
	std::lock_guard lock(decodeMutex);
	awaitingKeyframe = true;
	needSps |= lostSps;
	needPps |= lostPps;
}

bool FFMpegVideoDecoder::admit(const AccessUnitInfo &unit, uint64_t nowNs)
{
	if (unit.announcedSize && tooLarge(*unit.announcedSize)) {
		if (sizeLog.allow(nowNs))
			blog(LOG_WARNING,
			     "[obs-lumavey-plugin] Refused a picture of %llux%llu pixels: more than 4096x4096",
			     static_cast<unsigned long long>(unit.announcedSize->width),
			     static_cast<unsigned long long>(unit.announcedSize->height));
		// Its pictures refer to parameter sets the decoder never got.
		awaitingKeyframe = needSps = needPps = true;
		return false;
	}
	if (!awaitingKeyframe)
		return true;

	needSps &= !unit.sequenceParameterSet;
	needPps &= !unit.pictureParameterSet;
	if (!unit.slice)
		return unit.sequenceParameterSet || unit.pictureParameterSet;
	if (!unit.idr || needSps || needPps)
		return false;
	// An IDR picture refers to nothing before it. (No flush of the decoder:
	// that would lose the parameter sets it holds.)
	awaitingKeyframe = false;
	return true;
}

void FFMpegVideoDecoder::decodePacket(const QueuedPacket &packet)
{
	std::lock_guard lock(decodeMutex);
	// Taken from the queue just before a flush: its picture would show a
	// stream that is no longer selected.
	if (packet.flushCount != QueuedPacket::kNotCounted && packet.flushCount != flushes.load())
		return;
	const uint64_t stepNs = os_gettime_ns();
	const uint64_t nowNs = packet.receivedNs ? packet.receivedNs : stepNs;

	if (!codecState.context) {
		if (openCodec(codecState, AV_CODEC_ID_H264) < 0) {
			if (openFailureLog.allow(nowNs))
				blog(LOG_WARNING, "[obs-lumavey-plugin] Could not initialize video decoder");
			return;
		}
		startupGrace.begin(stepNs);
		takenParameterSets = {};
	}
	if (packet.type != kVideoPacketType)
		return;

	const uint8_t *bytes = packet.data.data();
	const size_t n = packet.data.size();
	const AccessUnitInfo unit = AccessUnitInfo::inspect(bytes, n);
	if (!admit(unit, nowNs))
		return;
	if (unit.announcedSize)
		payloadLimit = payloadLimitFor(*unit.announcedSize);
	if (n > payloadLimit) {
		if (decodeErrorLog.allow(nowNs))
			blog(LOG_WARNING, "[obs-lumavey-plugin] Error decoding video");
		return;
	}

	workingSize.add(n);
	ParameterSets parameterSets = ParameterSets::find(bytes, n);
	const bool otherParameterSets =
		!parameterSets.empty() && !takenParameterSets.empty() && parameterSets != takenParameterSets;
	const bool oversized = codecState.largestPayload > kReopenFloor && codecState.largestPayload > 4 * n;
	if (unit.idr && unit.sequenceParameterSet && unit.pictureParameterSet &&
	    (oversized || codecState.damaged || otherParameterSets)) {
		closeCodec(codecState);
		takenParameterSets = {};
		if (openCodec(codecState, AV_CODEC_ID_H264) < 0) {
			if (openFailureLog.allow(nowNs))
				blog(LOG_WARNING, "[obs-lumavey-plugin] Could not initialize video decoder");
			return;
		}
	} else if (otherParameterSets) {
		codecState.damaged = true; // opened afresh at the next keyframe with parameter sets
	}
	if (!parameterSets.empty())
		takenParameterSets = std::move(parameterSets);

	codecState.picturePayloads += unit.slice;
	bool profiling = true;
	profile_start(kProfileName);
	DecodeResult result = decodeVideo(
		codecState, bytes, n, outputFrame.range, &outputFrame,
		[&] {
			if (profiling) {
				profile_end(kProfileName);
				profiling = false;
			}
			if (!source)
				return;
			outputFrame.timestamp = stepNs;
			if (packet.receivedNs) {
				const uint64_t cadence = timestamps.next(packet.receivedNs);
				const uint64_t now = os_gettime_ns();
				outputFrame.timestamp =
					anchor.next(cadence, packet.receivedNs, now, uint64_t(timestamps.period()),
						    TimestampAnchor::nextRender(now));
			}
			outputFunction(source, &outputFrame);
		},
		unit.idr); // the unit was read above: no second scan for its keyframe
	if (profiling)
		profile_end(kProfileName);
	trimPacketBuffer(codecState, workingSize.recent());
	// Every picture comes out, at most the reorder delay late; one that
	// does not was refused (out of order) or never finished.
	if (codecState.context &&
	    codecState.picturePayloads >
		    codecState.receivedFrames + size_t(std::max(codecState.context->has_b_frames, 0)))
		codecState.damaged = true;

	switch (result) {
	case DecodeResult::Ok:
		break;
	case DecodeResult::Failed:
		if (decodeErrorLog.allow(nowNs))
			blog(LOG_WARNING, "[obs-lumavey-plugin] Error decoding video");
		break;
	case DecodeResult::Stuck:
		if (decodeErrorLog.allow(nowNs))
			blog(LOG_WARNING, "[obs-lumavey-plugin] Error decoding video");
		// A fresh decoder for the next packet, which starts at a keyframe.
		closeCodec(codecState);
		awaitingKeyframe = needSps = needPps = true;
		break;
	case DecodeResult::UnsupportedFormat:
		if (formatLog.allow(nowNs)) {
			const char *name =
				av_get_pix_fmt_name(static_cast<AVPixelFormat>(codecState.unsupportedFormat));
			blog(LOG_WARNING, "[obs-lumavey-plugin] Error decoding video: unsupported pixel format %s",
			     name ? name : "unknown");
		}
		break;
	case DecodeResult::NoFormatParameters:
		if (parametersLog.allow(nowNs)) {
			blog(LOG_ERROR,
			     "[obs-lumavey-plugin] Failed to get video format parameters for video format %u",
			     static_cast<unsigned>(outputFrame.format));
			blog(LOG_WARNING, "[obs-lumavey-plugin] Error decoding video");
		}
		break;
	}
}
