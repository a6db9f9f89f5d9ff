// SPDX-License-Identifier: GPL-2.0-or-later
#include "decoding/picture_pages.hpp"

#include <algorithm>
#include <cstdint>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <sys/mman.h>

namespace {

// FFmpeg's own slack: the SIMD code may read this far past a plane, and a
// plane starts on this boundary.
constexpr size_t kPlaneSlack = 16 + 64 - 1;
constexpr uintptr_t kPlaneAlign = 64;

void unmapBuffer(void *opaque, uint8_t *data)
{
	munmap(data, reinterpret_cast<uintptr_t>(opaque));
}

} // namespace

PicturePages::~PicturePages()
{
	releasePools();
}

void PicturePages::install(AVCodecContext *context)
{
	context->opaque = this;
	context->get_buffer2 = getBuffer;
}

int PicturePages::getBuffer(AVCodecContext *context, AVFrame *frame, int flags)
{
	auto *self = static_cast<PicturePages *>(context->opaque);
	const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
	// Hardware and palette pictures, and decoders that cannot take buffers
	// of ours, keep FFmpeg's.
	if (!descriptor || (descriptor->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) ||
	    !(context->codec->capabilities & AV_CODEC_CAP_DR1))
		return avcodec_default_get_buffer2(context, frame, flags);
	const int result = self->fill(context, frame);
	if (result == AVERROR(EINVAL))
		return avcodec_default_get_buffer2(context, frame, flags);
	return result;
}

int PicturePages::fill(AVCodecContext *context, AVFrame *frame)
{
	const auto pictureFormat = static_cast<AVPixelFormat>(frame->format);
	if ((pictureFormat != format || frame->width != width || frame->height != height) &&
	    !layOut(context, pictureFormat, frame->width, frame->height))
		return AVERROR(EINVAL);
	for (int i = 0; i < kPlanes && pools[i]; i++) {
		frame->buf[i] = av_buffer_pool_get(pools[i]);
		if (!frame->buf[i]) {
			av_frame_unref(frame);
			return AVERROR(ENOMEM);
		}
		const auto start = reinterpret_cast<uintptr_t>(frame->buf[i]->data);
		frame->data[i] = reinterpret_cast<uint8_t *>((start + kPlaneAlign - 1) & ~(kPlaneAlign - 1));
		frame->linesize[i] = linesizes[i];
	}
	frame->extended_data = frame->data;
	return 0;
}

// Works out the planes' strides and sizes for this layout, as FFmpeg does
// for its own buffers (the dimensions padded as the codec needs, every stride
// a multiple of what it asks), and makes a pool for each plane.
bool PicturePages::layOut(AVCodecContext *context, AVPixelFormat pictureFormat, int pictureWidth, int pictureHeight)
{
	releasePools();
	int w = pictureWidth, h = pictureHeight;
	int strideAlign[AV_NUM_DATA_POINTERS];
	avcodec_align_dimensions2(context, &w, &h, strideAlign);
	int strides[4] = {};
	bool aligned = false;
	for (int padded = w; !aligned && padded <= w + 1024; padded += padded & ~(padded - 1)) {
		if (av_image_fill_linesizes(strides, pictureFormat, padded) < 0)
			return false;
		aligned = true;
		for (int i = 0; i < 4; i++)
			aligned = aligned && strides[i] % std::max(strideAlign[i], 1) == 0;
	}
	ptrdiff_t strideList[4];
	size_t planeSizes[4];
	for (int i = 0; i < 4; i++)
		strideList[i] = strides[i];
	if (!aligned || av_image_fill_plane_sizes(planeSizes, pictureFormat, h, strideList) < 0)
		return false;
	for (int i = 0; i < kPlanes; i++) {
		linesizes[i] = strides[i];
		if (planeSizes[i]) {
			pools[i] = av_buffer_pool_init2(planeSizes[i] + kPlaneSlack, this, mapBuffer, nullptr);
			if (!pools[i]) {
				releasePools();
				return false;
			}
		}
	}
	format = pictureFormat;
	width = pictureWidth;
	height = pictureHeight;
	return true;
}

void PicturePages::releasePools()
{
	// A pool goes once the last picture taken from it has been released.
	for (AVBufferPool *&pool : pools)
		av_buffer_pool_uninit(&pool);
	format = AV_PIX_FMT_NONE;
	width = height = 0;
}

AVBufferRef *PicturePages::mapBuffer(void *opaque, size_t size)
{
	void *pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (pages == MAP_FAILED)
		return nullptr;
	AVBufferRef *buffer =
		av_buffer_create(static_cast<uint8_t *>(pages), size, unmapBuffer, reinterpret_cast<void *>(size), 0);
	if (!buffer) {
		munmap(pages, size);
		return nullptr;
	}
	static_cast<PicturePages *>(opaque)->mappings++;
	return buffer;
}
