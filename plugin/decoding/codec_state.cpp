#include "decoding/codec_state.hpp"

#include <cstring>

#include <obs-avc.h>

std::atomic<FindDecoderFunction> findDecoderFunction{avcodec_find_decoder};

namespace {

// FFmpeg reads up to this many bytes past the end of a packet's data.
constexpr size_t kPaddingSize = 64;
static_assert(kPaddingSize >= AV_INPUT_BUFFER_PADDING_SIZE);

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
	case AV_PIX_FMT_YUV420P10LE:
		return VIDEO_FORMAT_I010;
	case AV_PIX_FMT_P010LE:
		return VIDEO_FORMAT_P010;
	default:
		return VIDEO_FORMAT_NONE; // the 4:4:4 formats among them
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

speaker_layout speakersFor(uint8_t channels)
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
		return SPEAKERS_UNKNOWN; // 0 and 7 among them
	}
}

bool isAgainOrEnd(int result)
{
	return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
}

} // namespace

int openCodec(CodecState &state, AVCodecID codecId)
{
	state = CodecState{};
	state.codec = findDecoderFunction.load()(codecId);
	if (!state.codec)
		return -1;
	state.context = avcodec_alloc_context3(state.codec);
	if (!state.context) {
		state = CodecState{};
		return AVERROR(ENOMEM);
	}
	// Slice threading only: frame threading would hold pictures back by
	// one frame per thread.
	state.context->thread_count = 0;
	state.context->thread_type = FF_THREAD_SLICE;
	int result = avcodec_open2(state.context, state.codec, nullptr);
	if (result < 0) {
		closeCodec(state);
		return result;
	}
	return 0;
}

void closeCodec(CodecState &state)
{
	av_frame_free(&state.decodedFrame);
	avcodec_free_context(&state.context);
	bfree(state.packetBuffer);
	state = CodecState{};
}

void copyToPacketBuffer(CodecState &state, const uint8_t *bytes, size_t n)
{
	if (state.packetBufferSize < n + kPaddingSize) {
		state.packetBuffer = static_cast<uint8_t *>(brealloc(state.packetBuffer, n + kPaddingSize));
		state.packetBufferSize = n + kPaddingSize;
	}
	std::memset(state.packetBuffer + n, 0, kPaddingSize);
	if (n > 0)
		std::memcpy(state.packetBuffer, bytes, n);
}

bool decodeVideo(CodecState &state, const uint8_t *bytes, size_t n, video_range_type range, obs_source_frame2 *frame,
		 bool &got)
{
	got = false;
	copyToPacketBuffer(state, bytes, n);
	if (!state.decodedFrame && !(state.decodedFrame = av_frame_alloc()))
		return false;

	// The packet borrows packetBuffer; only the shell is allocated here.
	AVPacket *packet = av_packet_alloc();
	if (!packet)
		return false;
	packet->data = state.packetBuffer;
	packet->size = static_cast<int>(n);
	if (obs_avc_keyframe(state.packetBuffer, n))
		packet->flags |= AV_PKT_FLAG_KEY;

	int result = avcodec_send_packet(state.context, packet);
	if (result == 0)
		result = avcodec_receive_frame(state.context, state.decodedFrame);
	av_packet_free(&packet);
	if (isAgainOrEnd(result))
		return true;
	if (result < 0)
		return false;

	// The picture stays in decodedFrame's buffers until the next receive.
	const AVFrame *decoded = state.decodedFrame;
	for (size_t i = 0; i < MAX_AV_PLANES; i++) {
		frame->data[i] = decoded->data[i];
		frame->linesize[i] = static_cast<uint32_t>(decoded->linesize[i]);
	}
	frame->format = videoFormatFor(decoded->format);

	video_range_type chosenRange = range;
	if (chosenRange == VIDEO_RANGE_DEFAULT)
		chosenRange = decoded->color_range == AVCOL_RANGE_JPEG ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
	video_colorspace colourSpace = colourSpaceFor(decoded);
	if (!video_format_get_parameters_for_format(colourSpace, chosenRange, frame->format, frame->color_matrix,
						    frame->color_range_min, frame->color_range_max)) {
		blog(LOG_ERROR, "Failed to get video format parameters for video format %u",
		     static_cast<unsigned>(frame->format));
		return false;
	}

	frame->range = chosenRange;
	frame->width = static_cast<uint32_t>(decoded->width);
	frame->height = static_cast<uint32_t>(decoded->height);
	frame->flip = false;
	frame->trc = static_cast<uint8_t>(transferFor(decoded->color_trc));

	if (frame->format == VIDEO_FORMAT_NONE)
		return false;
	got = true;
	return true;
}

bool decodeAudio(CodecState &state, const uint8_t *bytes, size_t n, obs_source_audio *audio, bool &got)
{
	got = false;
	copyToPacketBuffer(state, bytes, n);
	if (!state.decodedFrame && !(state.decodedFrame = av_frame_alloc()))
		return false;

	int result;
	if (n > 0) {
		// The packet borrows packetBuffer; no timestamp, no flags.
		AVPacket *packet = av_packet_alloc();
		if (!packet)
			return false;
		packet->data = state.packetBuffer;
		packet->size = static_cast<int>(n);
		result = avcodec_send_packet(state.context, packet);
		av_packet_free(&packet);
		if (result == 0)
			result = avcodec_receive_frame(state.context, state.decodedFrame);
	} else {
		// Nothing to send: take a frame the decoder may still hold.
		result = avcodec_receive_frame(state.context, state.decodedFrame);
	}
	if (isAgainOrEnd(result))
		return true;
	if (result < 0)
		return false;

	// The samples stay in decodedFrame's buffers until the next receive.
	const AVFrame *decoded = state.decodedFrame;
	for (size_t i = 0; i < MAX_AV_PLANES; i++)
		audio->data[i] = decoded->data[i];
	audio->samples_per_sec = static_cast<uint32_t>(decoded->sample_rate);
	audio->format = audioFormatFor(decoded->format);
	audio->speakers = speakersFor(static_cast<uint8_t>(state.context->ch_layout.nb_channels));
	audio->frames = static_cast<uint32_t>(decoded->nb_samples);

	if (audio->format == AUDIO_FORMAT_UNKNOWN)
		return false;
	got = true;
	return true;
}
