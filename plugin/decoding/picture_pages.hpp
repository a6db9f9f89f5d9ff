// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <array>
#include <cstddef>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
}

// The buffers a video decoder decodes its pictures into, each an anonymous
// mapping of its own, kept in a pool for the next picture of the same layout
// and unmapped once the pool and every picture from it have gone.
//
// FFmpeg's own buffers come from malloc on the decoding thread. A picture is
// megabytes, so glibc keeps them in that thread's heap, and once the first
// one has been freed it keeps every later one of that size there too (its
// mmap threshold rises to the largest block freed). When the source goes,
// its thread's heap stays behind with the pictures' free space in it, and
// the next source's threads may get heaps of their own: the host grows with
// every source made and released. Pictures in pages of their own go back to
// the system when their source does.
//
// Installed on a video decoder's context with install() before
// avcodec_open2; the context must not outlive this object. Only the
// context's decoding thread asks for buffers (FFmpeg's slice threads share
// its pictures).
class PicturePages {
public:
	PicturePages() = default;
	~PicturePages();
	PicturePages(const PicturePages &) = delete;
	PicturePages &operator=(const PicturePages &) = delete;

	void install(AVCodecContext *context);

	// Mappings made for buffers since construction (a test's view of reuse).
	size_t mapped() const { return mappings; }

private:
	static int getBuffer(AVCodecContext *context, AVFrame *frame, int flags);
	int fill(AVCodecContext *context, AVFrame *frame);
	bool layOut(AVCodecContext *context, AVPixelFormat format, int width, int height);
	void releasePools();
	static AVBufferRef *mapBuffer(void *opaque, size_t size);

	static constexpr int kPlanes = 4;

	// The layout the pools serve.
	AVPixelFormat format = AV_PIX_FMT_NONE;
	int width = 0, height = 0;
	std::array<int, kPlanes> linesizes{};
	std::array<AVBufferPool *, kPlanes> pools{};
	size_t mappings = 0;
};
