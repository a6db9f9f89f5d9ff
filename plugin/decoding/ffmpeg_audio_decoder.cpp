#include "decoding/ffmpeg_audio_decoder.hpp"

#include <util/base.h>
#include <util/platform.h>

namespace {

constexpr int32_t kAudioPacketType = 102;

// Overload rule: at this many queued packets after a step all but the newest five go.
constexpr int32_t kOverloadThreshold = 26;
constexpr int32_t kOverloadTarget = 5;

} // namespace

FFMpegAudioDecoder::FFMpegAudioDecoder() = default;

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

void FFMpegAudioDecoder::input(std::vector<uint8_t> data, int type, int tag)
{
	queue.push(std::make_unique<QueuedPacket>(QueuedPacket{std::move(data), type, tag}));
}

void FFMpegAudioDecoder::flush() {}

void FFMpegAudioDecoder::reserved() {}

void FFMpegAudioDecoder::stop()
{
	queue.close();
	Thread::stop();
}

void FFMpegAudioDecoder::run()
{
	while (!stopRequested) {
		if (std::unique_ptr<QueuedPacket> packet = queue.pop())
			decodePacket(*packet);

		// Dropped audio packets are not logged.
		queue.discardBacklog(
			kOverloadThreshold, kOverloadTarget,
			"Audio Decoding queue overloaded. %d frames behind. Please use a lower quality setting.",
			[](const QueuedPacket &) {});
	}
}

void FFMpegAudioDecoder::decodePacket(const QueuedPacket &packet)
{
	uint64_t now = os_gettime_ns();

	if (!codecState.context && openCodec(codecState, AV_CODEC_ID_AAC) < 0) {
		blog(LOG_WARNING, "Could not initialize audio decoder");
		return;
	}
	if (packet.type != kAudioPacketType)
		return;

	bool got = false;
	if (!decodeAudio(codecState, packet.data.data(), packet.data.size(), &outputAudio, got)) {
		blog(LOG_WARNING, "Error decoding audio");
		return;
	}
	if (got && source) {
		outputAudio.timestamp = now;
		outputFunction(source, &outputAudio);
	}
}
