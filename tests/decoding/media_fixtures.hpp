// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Small real H.264 and AAC streams made by the ffmpeg program at test time,
// cut into the payloads the device sends: one Annex B access unit per video
// packet, one ADTS frame per audio packet. Each stream is made once per build
// folder and kept (keyed by its ffmpeg arguments), so the many test
// processes share it.

#include <cstdint>
#include <string>
#include <vector>

namespace decodingtest {

using Payloads = std::vector<std::vector<uint8_t>>;

// ffmpegArgs: everything between "ffmpeg" and the output file, for example
// "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 5 -c:v libx264 -bf 0".
// "-f h264" / "-f adts" and the output are appended. Empty on failure.
Payloads h264AccessUnits(const std::string &ffmpegArgs);
Payloads adtsFrames(const std::string &ffmpegArgs);

// The raw file that the arguments produce (made on first use).
std::string h264File(const std::string &ffmpegArgs);

// The same file decoded by the ffmpeg program: a hash (FNV-1a) of each
// frame's luma plane, pictures of the given size in the stream's pixel
// format (8-bit samples one byte each, 10-bit ones two, little-endian).
std::vector<uint32_t> referenceLumaHashes(const std::string &h264File, int width, int height,
					  const std::string &pixelFormat = "yuv420p");

// A stream of `frames` frames of the libavfilter test source, in libx264
// (no B-frames, parameter sets before every keyframe) with extra arguments
// such as "-pix_fmt yuv420p10le -vf format=yuv420p10le,setparams=colorspace=bt2020nc".
// Colour tags go through the setparams filter, after the conversion to the
// pixel format (a conversion after it would drop the range): the
// command-line tool of FFmpeg 7 and later no longer tags the stream from
// -color_trc and -color_primaries.
std::string x264Args(int width, int height, int frames, const std::string &extra = {}, int fps = 30);

} // namespace decodingtest
