// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "decoding/clock_drift_controller.hpp"
#include "decoding/codec_state.hpp"
#include "decoding/compensating_resampler.hpp"
#include "decoding/ignored_packets.hpp"
#include "decoding/packet_queue.hpp"
#include "decoding/queued_packet.hpp"
#include "decoding/startup_grace.hpp"
#include "decoding/thread.hpp"
#include "decoding/timestamp_smoother.hpp"
#include "decoding/video_decoder.hpp"
#include "decoding/working_size.hpp"
#include "logging/log_limiter.hpp"

#include <functional>

#include <obs.h>

// Decodes AAC packets (type 102, ADTS frames) on its worker thread and
// outputs the samples to the host source. The blocks are stamped on the host
// clock and resampled by the tiny ratio that keeps the count of samples
// handed over with those timestamps (libobs places sound by its sample
// count), whatever the device's clock.
class FFMpegAudioDecoder : public VideoDecoder, public Thread {
public:
	// Where decoded samples go: obs_source_output_audio, or the owner's seam
	// in front of it (or a test's, to see the exact audio description that is
	// handed over).
	using OutputFunction = std::function<void(obs_source_t *source, const obs_source_audio *audio)>;

	FFMpegAudioDecoder();
	~FFMpegAudioDecoder() override;

	void start() override;
	using VideoDecoder::input;
	// Queues the packet; a payload of type 102 that does not begin with an
	// ADTS header (seven bytes or more, the sync word first) cannot be an AAC
	// frame of the stream and is released at once, so that a flood of them
	// neither pushes sound out of the queue nor costs the worker. Empty
	// payloads are queued as ever.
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
	// Resamples the block in outputAudio (from codecState's frame), by the
	// clock correction when it is timed (its packet has an arrival time),
	// and hands it to the host with the timestamp.
	void outputBlock(uint64_t timestamp, bool timed);

	PacketQueue queue;
	obs_source_audio outputAudio{}; // rewritten by each decode
	// Only the worker uses the rest while the decoder runs.
	CodecState codecState;
	WorkingSize workingSize;
	TimestampSmoother timestamps{TimestampSmoother::kAudio};
	ClockDriftController clockDrift;
	CompensatingResampler resampler;
	LogLimiter openFailureLog, decodeErrorLog;
	LogLimiter overloadLog{LogLimiter::kSecondNs}; // the overload rule's warning; worker only
	// Payloads that cannot be an AAC frame, refused by input.
	IgnoredPackets ignored;
	int barrenFailures = 0; // failed payloads in a row that gave no block
	StartupGrace startupGrace;

public:
	OutputFunction outputFunction = obs_source_output_audio;
};
