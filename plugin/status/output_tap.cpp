// SPDX-License-Identifier: GPL-2.0-or-later
#include "status/output_tap.hpp"

#include <cmath>
#include <cstring>

#include <media-io/audio-io.h>
#include <media-io/video-io.h>

namespace status {

namespace {

bool sameMatrix(const float *a, const float *b)
{
	for (int i = 0; i < 16; i++) {
		if (std::fabs(a[i] - b[i]) > 1e-4f)
			return false;
	}
	return true;
}

} // namespace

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
	const uint64_t frames = videoCount.fetch_add(1) + 1;
	std::lock_guard lock(mutex);
	videoStamp = VideoStamp{frames, frame.timestamp};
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
	std::lock_guard lock(mutex);
	return video;
}

std::optional<OutputTap::VideoStamp> OutputTap::lastVideoStamp() const
{
	std::lock_guard lock(mutex);
	return videoStamp;
}

std::optional<AudioFormat> OutputTap::lastAudioFormat() const
{
	std::lock_guard lock(mutex);
	return audio;
}

} // namespace status
