#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <obs.h>

// The FFmpeg objects of one decoder; a zero-filled record is closed. Used
// only by the thread that decodes with it (or under the video decoder's
// decode mutex).
struct CodecState {
	AVCodecContext *context = nullptr; // the opened decoder; null while closed
	const AVCodec *codec = nullptr;    // the decoder found for the codec id
	AVFrame *decodedFrame = nullptr;   // allocated on the first decode, reused by every receive
	uint8_t *packetBuffer = nullptr;   // libobs allocator: the current payload, then 64 zero bytes
	size_t packetBufferSize = 0;       // capacity of packetBuffer
};

// Opens the software decoder for the codec id with slice threading and an
// automatic thread count. Returns 0, or a negative number with the record closed.
int openCodec(CodecState &state, AVCodecID codecId);
// Frees everything the record holds and zero-fills it. Safe on a closed record.
void closeCodec(CodecState &state);
// Copies n bytes to the start of packetBuffer followed by 64 zero bytes,
// growing the buffer to exactly n + 64 when it is smaller (never shrinking).
void copyToPacketBuffer(CodecState &state, const uint8_t *bytes, size_t n);
// Decodes one H.264 payload and describes the picture in frame. A range other
// than VIDEO_RANGE_DEFAULT is kept; otherwise the frame's own range decides.
// Returns true when the packet was consumed without error; got tells whether
// a picture came out. frame's data pointers stay valid until the next decode.
bool decodeVideo(CodecState &state, const uint8_t *bytes, size_t n, video_range_type range, obs_source_frame2 *frame,
		 bool &got);
// Decodes one AAC payload (an empty one takes a frame still held, if any) and
// describes the samples in audio. Returns true when the packet was consumed
// without error; got tells whether samples came out. audio's data pointers
// stay valid until the next decode.
bool decodeAudio(CodecState &state, const uint8_t *bytes, size_t n, obs_source_audio *audio, bool &got);

// How openCodec looks a decoder up: avcodec_find_decoder. Tests replace it to
// stand for an FFmpeg without the decoder, which the real library cannot be
// made into at run time.
using FindDecoderFunction = const AVCodec *(*)(AVCodecID codecId);
extern std::atomic<FindDecoderFunction> findDecoderFunction;
