// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/codec_state.hpp"
#include "decoding/decoder_threads.hpp"

#include <algorithm>
#include <cstring>

#include <obs-avc.h>

std::atomic<FindDecoderFunction> findDecoderFunction{avcodec_find_decoder};

namespace {

// FFmpeg reads up to this many bytes past the end of a packet's data.
constexpr size_t kPaddingSize = 64;
static_assert(kPaddingSize >= AV_INPUT_BUFFER_PADDING_SIZE);

// Packet buffers up to this size are kept whatever the payloads.
constexpr size_t kTrimFloor = size_t(1) << 20;

video_format videoFormatFor(int pixelFormat)
{
	switch (pixelFormat) {
	case AV_PIX_FMT_YUV420P:
	case AV_PIX_FMT_YUVJ420P:
		return VIDEO_FORMAT_I420;
	case AV_PIX_FMT_NV12:
		return VIDEO_FORMAT_NV12;
	case AV_PIX_FMT_YVYU422:
		return VIDEO_FORMAT_YVYU;
	case AV_PIX_FMT_YUYV422:
		return VIDEO_FORMAT_YUY2;
	case AV_PIX_FMT_UYVY422:
		return VIDEO_FORMAT_UYVY;
	case AV_PIX_FMT_RGBA:
		return VIDEO_FORMAT_RGBA;
	case AV_PIX_FMT_BGRA:
		return VIDEO_FORMAT_BGRA;
	case AV_PIX_FMT_BGR0:
		return VIDEO_FORMAT_BGRX;
	case AV_PIX_FMT_YUV422P:
	case AV_PIX_FMT_YUVJ422P:
		return VIDEO_FORMAT_I422;
	case AV_PIX_FMT_YUV444P:
	case AV_PIX_FMT_YUVJ444P:
		return VIDEO_FORMAT_I444;
	case AV_PIX_FMT_YUV420P10LE:
		return VIDEO_FORMAT_I010;
	case AV_PIX_FMT_P010LE:
		return VIDEO_FORMAT_P010;
	case AV_PIX_FMT_YUV422P10LE:
		return VIDEO_FORMAT_I210;
	case AV_PIX_FMT_YUV444P12LE:
		return VIDEO_FORMAT_I412;
	default:
		// libobs 29 has no form for the others (10-bit 4:4:4, planar RGB...).
		return VIDEO_FORMAT_NONE;
	}
}

video_colorspace bt2020ColourSpace(const AVFrame *frame)
{
	return frame->color_trc == AVCOL_TRC_ARIB_STD_B67 ? VIDEO_CS_2100_HLG : VIDEO_CS_2100_PQ;
}

video_colorspace colourSpaceFor(const AVFrame *frame)
{
	switch (frame->colorspace) {
	case AVCOL_SPC_BT709:
		return frame->color_trc == AVCOL_TRC_IEC61966_2_1 ? VIDEO_CS_SRGB : VIDEO_CS_709;
	case AVCOL_SPC_FCC:
	case AVCOL_SPC_BT470BG:
	case AVCOL_SPC_SMPTE170M:
	case AVCOL_SPC_SMPTE240M:
		return VIDEO_CS_601;
	case AVCOL_SPC_BT2020_NCL:
		return bt2020ColourSpace(frame);
	default:
		return frame->color_primaries == AVCOL_PRI_BT2020 ? bt2020ColourSpace(frame) : VIDEO_CS_DEFAULT;
	}
}

video_trc transferFor(AVColorTransferCharacteristic trc)
{
	switch (trc) {
	case AVCOL_TRC_BT709:
	case AVCOL_TRC_GAMMA22:
	case AVCOL_TRC_GAMMA28:
	case AVCOL_TRC_SMPTE170M:
	case AVCOL_TRC_SMPTE240M:
	case AVCOL_TRC_IEC61966_2_1:
		return VIDEO_TRC_SRGB;
	case AVCOL_TRC_SMPTE2084:
		return VIDEO_TRC_PQ;
	case AVCOL_TRC_ARIB_STD_B67:
		return VIDEO_TRC_HLG;
	default:
		return VIDEO_TRC_DEFAULT;
	}
}

audio_format audioFormatFor(int sampleFormat)
{
	switch (sampleFormat) {
	case AV_SAMPLE_FMT_U8:
		return AUDIO_FORMAT_U8BIT;
	case AV_SAMPLE_FMT_S16:
		return AUDIO_FORMAT_16BIT;
	case AV_SAMPLE_FMT_S32:
		return AUDIO_FORMAT_32BIT;
	case AV_SAMPLE_FMT_FLT:
		return AUDIO_FORMAT_FLOAT;
	case AV_SAMPLE_FMT_U8P:
		return AUDIO_FORMAT_U8BIT_PLANAR;
	case AV_SAMPLE_FMT_S16P:
		return AUDIO_FORMAT_16BIT_PLANAR;
	case AV_SAMPLE_FMT_S32P:
		return AUDIO_FORMAT_32BIT_PLANAR;
	case AV_SAMPLE_FMT_FLTP:
		return AUDIO_FORMAT_FLOAT_PLANAR;
	default:
		return AUDIO_FORMAT_UNKNOWN; // double precision among them
	}
}

speaker_layout speakersFor(int channels)
{
	switch (channels) {
	case 1:
		return SPEAKERS_MONO;
	case 2:
		return SPEAKERS_STEREO;
	case 3:
		return SPEAKERS_2POINT1;
	case 4:
		return SPEAKERS_4POINT0;
	case 5:
		return SPEAKERS_4POINT1;
	case 6:
		return SPEAKERS_5POINT1;
	case 8:
		return SPEAKERS_7POINT1;
	default:
		return SPEAKERS_UNKNOWN; // 0, 7 and more than 8 among them
	}
}

void resizePacketBuffer(CodecState &state, size_t size)
{
	uint8_t *resized = static_cast<uint8_t *>(brealloc(state.packetBuffer.get(), size));
	(void)state.packetBuffer.release(); // brealloc has freed or kept it
	state.packetBuffer.reset(resized);
	state.packetBufferSize = size;
}

} // namespace

int openCodec(CodecState &state, AVCodecID codecId)
{
	state = CodecState{};
	state.codec = findDecoderFunction.load()(codecId);
	if (!state.codec)
		return -1;
	state.context.reset(avcodec_alloc_context3(state.codec));
	if (!state.context) {
		state = CodecState{};
		return AVERROR(ENOMEM);
	}
	// Slice threading only: frame threading would hold pictures back by
	// one frame per thread. As many threads as this decoder's share of
	// the machine (FFmpeg's automatic count would give each decoder all of it).
	state.context->thread_count = DecoderThreads::share();
	state.context->thread_type = FF_THREAD_SLICE;
	// Whatever size a stream announces, no picture buffers beyond this.
	state.context->max_pixels = kMaxPicturePixels;
	if (state.codec->type == AVMEDIA_TYPE_VIDEO) {
		state.pictures = std::make_unique<PicturePages>();
		state.pictures->install(state.context.get());
	}
	int result = avcodec_open2(state.context.get(), state.codec, nullptr);
	if (result < 0) {
		closeCodec(state);
		return result;
	}
	return 0;
}

void closeCodec(CodecState &state)
{
	state = CodecState{};
}

void copyToPacketBuffer(CodecState &state, const uint8_t *bytes, size_t n)
{
	if (state.packetBufferSize < n + kPaddingSize)
		resizePacketBuffer(state, n + kPaddingSize);
	std::memset(state.packetBuffer.get() + n, 0, kPaddingSize);
	if (n > 0)
		std::memcpy(state.packetBuffer.get(), bytes, n);
}

void trimPacketBuffer(CodecState &state, size_t workingSize)
{
	const size_t needed = workingSize + kPaddingSize;
	if (state.packetBufferSize > kTrimFloor && state.packetBufferSize > 2 * needed)
		resizePacketBuffer(state, needed);
}

namespace {

// Copies the payload and makes sure the frame and the packet shell exist.
bool prepare(CodecState &state, const uint8_t *bytes, size_t n)
{
	if (!state.context || n > size_t(INT32_MAX) - kPaddingSize)
		return false;
	copyToPacketBuffer(state, bytes, n);
	state.largestPayload = std::max(state.largestPayload, n);
	if (!state.decodedFrame)
		state.decodedFrame.reset(av_frame_alloc());
	if (!state.packet)
		state.packet.reset(av_packet_alloc());
	return state.decodedFrame && state.packet;
}

// Sends the payload in packetBuffer (nothing when n is 0) and hands every
// frame that comes out to take. A payload the decoder refuses because it
// still holds output is sent again once that output has been taken:
// libavcodec accepts no input until every frame it has is received. A frame
// that take cannot hand on is dropped and the exchange goes on; the first
// such result is returned.
DecodeResult exchange(CodecState &state, size_t n, const std::function<DecodeResult()> &take)
{
	AVCodecContext *context = state.context.get();
	DecodeResult outcome = DecodeResult::Ok;
	bool unsent = n > 0;
	for (int attempt = 0;; attempt++) {
		if (unsent) {
			// The packet borrows packetBuffer: no buf, so libavcodec copies it.
			AVPacket *packet = state.packet.get();
			packet->data = state.packetBuffer.get();
			packet->size = static_cast<int>(n);
			int sent = avcodec_send_packet(context, packet);
			if (sent == 0)
				unsent = false;
			else if (sent == AVERROR_EOF || (sent == AVERROR(EAGAIN) && attempt > 0))
				return DecodeResult::Stuck;
			else if (sent != AVERROR(EAGAIN))
				return DecodeResult::Failed;
		}
		for (;;) {
			int received = avcodec_receive_frame(context, state.decodedFrame.get());
			if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
				break;
			if (received < 0)
				return DecodeResult::Failed;
			state.receivedFrames++;
			if (DecodeResult result = take(); outcome == DecodeResult::Ok)
				outcome = result;
		}
		if (!unsent)
			return outcome;
	}
}

} // namespace

DecodeResult decodeVideo(CodecState &state, const uint8_t *bytes, size_t n, video_range_type range,
			 obs_source_frame2 *frame, const OnDecoded &onPicture, std::optional<bool> keyframe)
{
	if (!prepare(state, bytes, n))
		return DecodeResult::Failed;
	const bool key = n > 0 && (keyframe ? *keyframe : obs_avc_keyframe(state.packetBuffer.get(), n));
	state.packet->flags = key ? AV_PKT_FLAG_KEY : 0;

	const DecodeResult result = exchange(state, n, [&] {
		// The picture stays in decodedFrame's buffers until the next receive.
		const AVFrame *decoded = state.decodedFrame.get();
		if (decoded->decode_error_flags || (decoded->flags & AV_FRAME_FLAG_CORRUPT))
			state.damaged = true;
		for (size_t i = 0; i < MAX_AV_PLANES; i++) {
			frame->data[i] = decoded->data[i];
			frame->linesize[i] = static_cast<uint32_t>(decoded->linesize[i]);
		}
		frame->format = videoFormatFor(decoded->format);
		if (frame->format == VIDEO_FORMAT_NONE) {
			state.unsupportedFormat = decoded->format;
			return DecodeResult::UnsupportedFormat;
		}

		video_range_type chosenRange = range;
		if (chosenRange == VIDEO_RANGE_DEFAULT)
			chosenRange = decoded->color_range == AVCOL_RANGE_JPEG ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
		video_colorspace colourSpace = colourSpaceFor(decoded);
		if (!video_format_get_parameters_for_format(colourSpace, chosenRange, frame->format,
							    frame->color_matrix, frame->color_range_min,
							    frame->color_range_max))
			return DecodeResult::NoFormatParameters;

		frame->range = chosenRange;
		range = chosenRange; // a later picture of the same payload keeps it
		frame->width = static_cast<uint32_t>(decoded->width);
		frame->height = static_cast<uint32_t>(decoded->height);
		frame->flip = false;
		frame->trc = static_cast<uint8_t>(transferFor(decoded->color_trc));
		onPicture();
		return DecodeResult::Ok;
	});
	if (result == DecodeResult::Failed)
		state.damaged = true;
	return result;
}

DecodeResult decodeAudio(CodecState &state, const uint8_t *bytes, size_t n, obs_source_audio *audio,
			 const OnDecoded &onBlock)
{
	if (!prepare(state, bytes, n))
		return DecodeResult::Failed;
	state.packet->flags = 0;

	return exchange(state, n, [&] {
		// The samples stay in decodedFrame's buffers until the next receive.
		const AVFrame *decoded = state.decodedFrame.get();
		for (size_t i = 0; i < MAX_AV_PLANES; i++)
			audio->data[i] = decoded->data[i];
		audio->samples_per_sec = static_cast<uint32_t>(decoded->sample_rate);
		audio->format = audioFormatFor(decoded->format);
		// The block's own layout, like its rate: the context's is whatever
		// the decoder read last.
		audio->speakers = speakersFor(decoded->ch_layout.nb_channels);
		audio->frames = static_cast<uint32_t>(decoded->nb_samples);
		if (audio->format == AUDIO_FORMAT_UNKNOWN) {
			state.unsupportedFormat = decoded->format;
			return DecodeResult::UnsupportedFormat;
		}
		// libobs would refuse it (no resampler for it) and log an error of
		// its own; junk read as AAC gives such blocks, 41 channels and more.
		if (audio->speakers == SPEAKERS_UNKNOWN)
			return DecodeResult::UnsupportedFormat;
		onBlock();
		return DecodeResult::Ok;
	});
}
