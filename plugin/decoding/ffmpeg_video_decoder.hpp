// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "decoding/access_unit_info.hpp"
#include "decoding/codec_state.hpp"
#include "decoding/decoder_threads.hpp"
#include "decoding/ignored_packets.hpp"
#include "decoding/packet_queue.hpp"
#include "decoding/parameter_sets.hpp"
#include "decoding/queued_packet.hpp"
#include "decoding/startup_grace.hpp"
#include "decoding/thread.hpp"
#include "decoding/timestamp_anchor.hpp"
#include "decoding/timestamp_smoother.hpp"
#include "decoding/video_decoder.hpp"
#include "decoding/working_size.hpp"
#include "logging/log_limiter.hpp"

#include <atomic>
#include <functional>
#include <mutex>

#include <obs.h>

// Decodes H.264 packets (type 101, Annex B with in-band parameter sets) on its
// worker thread and outputs each picture to the host source.
class FFMpegVideoDecoder : public VideoDecoder, public Thread {
public:
	// Where a decoded picture goes: obs_source_output_video2, or the owner's
	// seam in front of it (or a test's, to see the exact frame description
	// that is handed over).
	using OutputFunction = std::function<void(obs_source_t *source, const obs_source_frame2 *frame)>;

	FFMpegVideoDecoder();
	~FFMpegVideoDecoder() override;

	void start() override;
	using VideoDecoder::input;
	// Queues the packet; a payload of type 101 with no NAL unit in it (no
	// start code followed by a byte) cannot be a picture and is released at
	// once, so that a flood of them neither pushes pictures out of the
	// queue nor costs the worker. Empty payloads are queued as ever.
	void input(std::vector<uint8_t> data, int type, int tag, uint64_t receivedNs) override;
	void flush() override;
	void reserved() override;
	void stop() override;

	// One packet's step: opens the decoder if needed, decodes, outputs.
	// Runs on the worker thread (tests may call it on their own while the
	// worker is not started).
	void decodePacket(const QueuedPacket &packet);

	// Output target, not owned; set by the camera source before start(), it
	// must outlive the decoder's last output. Null: decode without output.
	obs_source_t *source = nullptr;

private:
	void run(std::stop_token stop) override;
	// Whether the payload may go to the decoder; see awaitingKeyframe.
	bool admit(const AccessUnitInfo &unit, uint64_t nowNs);
	// Packets were thrown away undecoded: pictures that refer to them
	// would come out corrupted.
	void awaitKeyframe(bool lostSps, bool lostPps);

	// Counts this decoder among those that share the machine's cores.
	DecoderThreads::Seat threadSeat;
	obs_source_frame2 outputFrame{}; // rewritten by each decode; range is set once, by the first picture
	PacketQueue queue;
	CodecState codecState;
	std::mutex decodeMutex; // held over each packet's step and over closing the codec
	// Counts the flushes. A packet that the worker took before a flush
	// emptied the queue carries the count before it and is dropped.
	std::atomic<uint64_t> flushes{0};

	// Guarded by decodeMutex. After a drop (or a refused picture size)
	// nothing is decoded until an IDR picture whose parameter sets the
	// decoder has: from the same payload, or from a payload since, or
	// still from before when none was lost. The last good picture stays
	// on show meanwhile.
	bool awaitingKeyframe = false;
	bool needSps = false;
	bool needPps = false;
	WorkingSize workingSize;
	// No coded picture of the stream's size is larger: twice the bytes of
	// the picture uncompressed (set from each SPS); a larger payload is not
	// a picture and is not decoded (nor copied, nor kept in buffers).
	uint64_t payloadLimit;
	// The parameter sets of the last payload since opening that carried
	// any: a payload with others (altered, or truncated and now mended)
	// leaves the decoder with what it read of both.
	ParameterSets takenParameterSets;
	TimestampSmoother timestamps{TimestampSmoother::kVideo};
	TimestampAnchor anchor;
	LogLimiter openFailureLog, decodeErrorLog, formatLog, parametersLog, sizeLog;
	// The overload rule's drops: a line a second at most, with the count of
	// the dropped packets that no line named. Worker only.
	LogLimiter dropLog{LogLimiter::kSecondNs};
	LogLimiter overloadLog{LogLimiter::kSecondNs}; // the overload rule's warning
	uint64_t untoldDrops = 0;
	// Payloads that cannot be a picture, refused by input.
	IgnoredPackets ignored;

	StartupGrace startupGrace; // worker only

public:
	OutputFunction outputFunction = obs_source_output_video2;
};
