// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <obs.h>

#include "decoding/picture_pages.hpp"

struct CodecContextDeleter {
	void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
	void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
	void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct ObsMemoryDeleter {
	void operator()(uint8_t *memory) const { bfree(memory); }
};

// Pictures of more pixels than this are refused, whatever the stream
// announces (FFmpeg's max_pixels on every context openCodec opens).
constexpr int64_t kMaxPicturePixels = int64_t(4096) * 4096;

// The FFmpeg objects of one decoder; a default-constructed record is closed.
// Used only by the thread that decodes with it (or under the video decoder's
// decode mutex).
struct CodecState {
	std::unique_ptr<PicturePages> pictures; // video: the buffers the context decodes into; outlives it
	std::unique_ptr<AVCodecContext, CodecContextDeleter> context; // the opened decoder; null while closed
	const AVCodec *codec = nullptr;                               // the decoder found for the codec id
	std::unique_ptr<AVFrame, FrameDeleter> decodedFrame; // allocated on the first decode, reused by every receive
	std::unique_ptr<AVPacket, PacketDeleter> packet;     // the shell that lends packetBuffer to FFmpeg
	std::unique_ptr<uint8_t, ObsMemoryDeleter> packetBuffer; // libobs allocator: the payload, then 64 zero bytes
	size_t packetBufferSize = 0;                             // capacity of packetBuffer
	size_t largestPayload = 0;                               // the largest payload sent since opening
	size_t receivedFrames = 0;                               // pictures or blocks received since opening
	size_t picturePayloads = 0; // video: payloads holding a slice sent since opening (counted by the caller)
	// Video: since opening, the decoder refused a payload, gave a picture it
	// marked as damaged (concealed, or missing a reference) or swallowed
	// one. What it keeps of that may outlast the next keyframe.
	bool damaged = false;
	int unsupportedFormat = -1; // FFmpeg's format of the last picture or block libobs has no format for
};

// What became of one payload.
enum class DecodeResult {
	Ok,                 // consumed; every picture or block it gave was handed on
	Failed,             // FFmpeg refused it (all it could decode before was handed on), or an allocation failed
	Stuck,              // the decoder takes no input although it has nothing to give: open it afresh
	UnsupportedFormat,  // decoded, but libobs has no format for it (video: unsupportedFormat names it;
			    // sound: its sample format or its channel count has no libobs form)
	NoFormatParameters, // video: libobs has no colour parameters for the picture (frame->format)
};

// Called once for every picture or block, while frame or audio describes it;
// the data pointers stay valid until the call returns.
using OnDecoded = std::function<void()>;

// Opens the software decoder for the codec id with slice threading and the
// thread count of DecoderThreads::share(). Returns 0, or a negative number with the record closed.
int openCodec(CodecState &state, AVCodecID codecId);
// Frees everything the record holds. Safe on a closed record.
void closeCodec(CodecState &state);
// Copies n bytes to the start of packetBuffer followed by 64 zero bytes,
// growing the buffer to exactly n + 64 when it is smaller.
void copyToPacketBuffer(CodecState &state, const uint8_t *bytes, size_t n);
// Gives memory back after an oversized payload: a buffer of more than a
// mebibyte that is over twice what workingSize needs shrinks to that.
void trimPacketBuffer(CodecState &state, size_t workingSize);
// Decodes one H.264 payload and describes each picture that comes out in
// frame, then calls onPicture. A range other than VIDEO_RANGE_DEFAULT is
// kept; otherwise the first picture's own range decides. An empty payload
// only takes pictures the decoder still holds. keyframe: whether the payload
// holds an IDR picture, when the caller has read that already; otherwise the
// payload is scanned for it.
DecodeResult decodeVideo(CodecState &state, const uint8_t *bytes, size_t n, video_range_type range,
			 obs_source_frame2 *frame, const OnDecoded &onPicture,
			 std::optional<bool> keyframe = std::nullopt);
// Decodes one AAC payload, which may hold several ADTS frames, and describes
// each block of samples in audio, then calls onBlock. Rate and speaker layout
// are each block's own; a block that libobs has no speaker layout for is not
// handed on. An empty payload only takes blocks the decoder still holds.
DecodeResult decodeAudio(CodecState &state, const uint8_t *bytes, size_t n, obs_source_audio *audio,
			 const OnDecoded &onBlock);

// How openCodec looks a decoder up: avcodec_find_decoder. Tests replace it to
// stand for an FFmpeg without the decoder, which the real library cannot be
// made into at run time.
using FindDecoderFunction = const AVCodec *(*)(AVCodecID codecId);
extern std::atomic<FindDecoderFunction> findDecoderFunction;
