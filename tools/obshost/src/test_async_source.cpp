// SPDX-License-Identifier: GPL-2.0-or-later
#include "obshost/test_async_source.hpp"

#include <algorithm>
#include <vector>

#include <obs.h>
#include <util/platform.h>

namespace obshost {

namespace {

// The instance data is not needed: every output goes through the source handle.
void *createInstance(obs_data_t *, obs_source_t *)
{
	// One static object serves all instances. Its address is there only to be non-null, since
	// libobs takes a null result as a failed creation; nothing may be stored in it for a single
	// source.
	static int instance;
	return &instance;
}

void destroyInstance(void *) {}

const char *displayName(void *)
{
	return "obshost test async source";
}

uint8_t level(double v)
{
	// Adding 0.5 before the cut rounds to the nearest value, and the clamp comes before the
	// narrowing so that a result outside 0 to 255 cannot wrap round.
	return static_cast<uint8_t>(std::clamp(static_cast<int>(v + 0.5), 0, 255));
}

} // namespace

void TestAsyncSource::registerType()
{
	// A display name exists once the type is registered, so later instances stop here and do not
	// register it twice.
	if (obs_source_get_display_name(kTypeId))
		return;
	struct obs_source_info info = {};
	info.id = kTypeId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO;
	info.get_name = displayName;
	info.create = createInstance;
	info.destroy = destroyInstance;
	obs_register_source(&info);
}

TestAsyncSource::TestAsyncSource(Host &owner, const std::string &name, bool unbuffered) : host(owner)
{
	registerType();
	// src is null if the creation failed. The output methods and the destructor test for that, so
	// such an object can be used and does nothing.
	src = host.createSource(kTypeId, name, nullptr);
	if (src && unbuffered)
		obs_source_set_async_unbuffered(src, true);
}

// The source goes back to the host that made it, so the host must outlive this object.
TestAsyncSource::~TestAsyncSource()
{
	if (src)
		host.releaseSource(src);
}

void TestAsyncSource::outputColour(uint32_t width, uint32_t height, Frame::Rgb colour, uint64_t timestampNs)
{
	// Full-range RGB to limited-range BT.709 Y'CbCr.
	const double r = colour.r / 255.0, g = colour.g / 255.0, b = colour.b / 255.0;
	// Pure red gives luma 0.2126, hence y = 16 + 46.56, rounded to 63, with u = 102 and v = 240.
	// White gives 235, 128, 128.
	const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
	const uint8_t y = level(16 + 219 * luma);
	const uint8_t u = level(128 + 224 * (b - luma) / 1.8556);
	const uint8_t v = level(128 + 224 * (r - luma) / 1.5748);

	// Chroma has half the resolution, rounded up so that odd sizes keep their last column and row:
	// 5x3 pixels need 3x2 chroma samples.
	const uint32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
	std::vector<uint8_t> yPlane(static_cast<size_t>(width) * height, y);
	std::vector<uint8_t> uPlane(static_cast<size_t>(chromaWidth) * chromaHeight, u);
	std::vector<uint8_t> vPlane(uPlane.size(), v);

	struct obs_source_frame2 frame = {};
	frame.data[0] = yPlane.data();
	frame.data[1] = uPlane.data();
	frame.data[2] = vPlane.data();
	frame.linesize[0] = width;
	frame.linesize[1] = chromaWidth;
	frame.linesize[2] = chromaWidth;
	frame.width = width;
	frame.height = height;
	// A timestamp of 0 stands for the current time, so a caller cannot send a real time of 0.
	frame.timestamp = timestampNs ? timestampNs : os_gettime_ns();
	frame.format = VIDEO_FORMAT_I420;
	frame.range = VIDEO_RANGE_PARTIAL;
	video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_I420, frame.color_matrix,
					       frame.color_range_min, frame.color_range_max);
	// The planes are locals and end with this method. That works because libobs copies the picture
	// during the call.
	outputVideo(frame);
}

void TestAsyncSource::outputVideo(const obs_source_frame2 &frame)
{
	if (src)
		obs_source_output_video2(src, &frame);
}

void TestAsyncSource::outputAudio(const obs_source_audio &audio)
{
	if (src)
		obs_source_output_audio(src, &audio);
}

void TestAsyncSource::clearVideo()
{
	// A null frame tells libobs that the source has no picture any more, so it stops showing the
	// last one.
	if (src)
		obs_source_output_video(src, nullptr);
}

} // namespace obshost
