// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/output_tap.hpp"

#include <algorithm>

#include <cmath>
#include <cstring>

#include <media-io/audio-io.h>
#include <media-io/video-io.h>

namespace status {

namespace {

// A longer gap between two pictures is a stall or the next stream.
constexpr uint64_t kMaxRateGapNs = 1'000'000'000;
// How long the gaps known must span before the rate is told (unless they fill the ring).
constexpr uint64_t kMinRateSpanNs = 2'000'000'000;

} // namespace

namespace {

// Compares with a small tolerance, so that float rounding does not make equal matrices differ.
bool sameMatrix(const float *a, const float *b)
{
	for (int i = 0; i < 16; i++) {
		if (std::fabs(a[i] - b[i]) > 1e-4f)
			return false;
	}
	return true;
}

} // namespace

// Works backwards from the matrix: asks libobs for the matrix of each candidate at the frame's own
// range and format, and takes the first that matches.
video_colorspace OutputTap::colourSpaceOf(const obs_source_frame2 &frame)
{
	if (!format_is_yuv(frame.format))
		return VIDEO_CS_DEFAULT;
	for (video_colorspace candidate : {VIDEO_CS_709, VIDEO_CS_601, VIDEO_CS_2100_PQ}) {
		float matrix[16], low[3], high[3];
		if (!video_format_get_parameters_for_format(candidate, frame.range, frame.format, matrix, low, high))
			continue;
		if (!sameMatrix(matrix, frame.color_matrix))
			continue;
		// The two Rec. 2100 forms share their matrix; the transfer tells
		// them apart. (sRGB shares Rec. 709's, and so does its transfer
		// here: a YUV picture with it is told as Rec. 709.)
		if (candidate == VIDEO_CS_2100_PQ)
			return frame.trc == VIDEO_TRC_HLG ? VIDEO_CS_2100_HLG : VIDEO_CS_2100_PQ;
		return candidate;
	}
	return VIDEO_CS_DEFAULT;
}

void OutputTap::noteVideo(const obs_source_frame2 &frame)
{
	videoCount.fetch_add(1);
	std::lock_guard lock(mutex);
	if (lastTimestamp && frame.timestamp > *lastTimestamp) {
		const uint64_t gap = frame.timestamp - *lastTimestamp;
		if (gap > kMaxRateGapNs)
			gapCount = 0;
		else
			gaps[gapCount++ % kRateGaps] = gap;
	} else if (lastTimestamp && frame.timestamp < *lastTimestamp) {
		gapCount = 0; // timestamps of another stream
	}
	lastTimestamp = frame.timestamp;
	VideoFormat format;
	format.width = frame.width;
	format.height = frame.height;
	format.format = frame.format;
	format.range = frame.range;
	const bool sameColour = video && lastTrc == frame.trc && sameMatrix(lastMatrix, frame.color_matrix) &&
				video->format == frame.format && video->range == frame.range;
	format.colourSpace = sameColour ? video->colourSpace : colourSpaceOf(frame);
	std::memcpy(lastMatrix, frame.color_matrix, sizeof(lastMatrix));
	lastTrc = frame.trc;
	video = format;
}

void OutputTap::noteAudio(const obs_source_audio &block)
{
	audioCount.fetch_add(1);
	std::lock_guard lock(mutex);
	audio = AudioFormat{block.samples_per_sec, get_audio_channels(block.speakers), block.format};
}

std::optional<VideoFormat> OutputTap::lastVideoFormat() const
{
	// Returns a copy made under the lock, so its fields all belong to the same picture.
	std::lock_guard lock(mutex);
	return video;
}

std::optional<double> OutputTap::videoRate() const
{
	std::array<uint64_t, kRateGaps> recent;
	size_t n = 0;
	{
		std::lock_guard lock(mutex);
		n = std::min(gapCount, kRateGaps);
		std::copy(gaps.begin(), gaps.begin() + static_cast<long>(n), recent.begin());
	}
	uint64_t span = 0;
	for (size_t i = 0; i < n; i++)
		span += recent[i];
	if (n < kRateGaps && span < kMinRateSpanNs)
		return std::nullopt;
	const auto middle = recent.begin() + static_cast<long>(n / 2);
	std::nth_element(recent.begin(), middle, recent.begin() + static_cast<long>(n));
	if (*middle == 0)
		return std::nullopt;
	return 1e9 / static_cast<double>(*middle);
}

std::optional<AudioFormat> OutputTap::lastAudioFormat() const
{
	std::lock_guard lock(mutex);
	return audio;
}

} // namespace status
