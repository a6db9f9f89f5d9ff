#include "decoding/ffmpeg_video_decoder.hpp"

#include <util/base.h>
#include <util/platform.h>
#include <util/profiler.h>

namespace {

constexpr int32_t kVideoPacketType = 101;

// Overload rule: at this many queued packets after a step the whole backlog goes.
constexpr int32_t kOverloadThreshold = 6;
constexpr int32_t kOverloadTarget = 0;

// One string object for both profiler calls: the profiler matches them by pointer.
const char *const kProfileName = "obs_camera_ffmpeg_decode_video";

} // namespace

FFMpegVideoDecoder::FFMpegVideoDecoder() = default;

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

void FFMpegVideoDecoder::input(std::vector<uint8_t> data, int type, int tag)
{
	queue.push(std::make_unique<QueuedPacket>(QueuedPacket{std::move(data), type, tag}));
}

void FFMpegVideoDecoder::flush()
{
	while (queue.tryPop()) {
	}
	// Waits for a step in progress to finish and output; never taken
	// together with the queue's mutex.
	std::lock_guard lock(decodeMutex);
	closeCodec(codecState);
}

void FFMpegVideoDecoder::reserved() {}

void FFMpegVideoDecoder::stop()
{
	queue.close();
	Thread::stop();
}

void FFMpegVideoDecoder::run()
{
	while (!stopRequested) {
		if (std::unique_ptr<QueuedPacket> packet = queue.pop())
			decodePacket(*packet);

		queue.discardBacklog(
			kOverloadThreshold, kOverloadTarget,
			"FFMpeg: Decoding queue overloaded. %d frames behind. Please use a lower quality setting.",
			[](const QueuedPacket &dropped) {
				blog(LOG_INFO, "FFMpeg: dropping packet type=%d tag=%d size=%d", dropped.type,
				     dropped.tag, static_cast<int>(dropped.data.size()));
			});
	}
}

void FFMpegVideoDecoder::decodePacket(const QueuedPacket &packet)
{
	std::lock_guard lock(decodeMutex);
	uint64_t now = os_gettime_ns();

	if (!codecState.context && openCodec(codecState, AV_CODEC_ID_H264) < 0) {
		blog(LOG_WARNING, "Could not initialize video decoder");
		return;
	}
	if (packet.type != kVideoPacketType)
		return;

	bool got = false;
	profile_start(kProfileName);
	bool ok = decodeVideo(codecState, packet.data.data(), packet.data.size(), outputFrame.range, &outputFrame, got);
	profile_end(kProfileName);

	if (!ok) {
		blog(LOG_WARNING, "Error decoding video");
		return;
	}
	if (got && source) {
		outputFrame.timestamp = now;
		outputFunction(source, &outputFrame);
	}
}
