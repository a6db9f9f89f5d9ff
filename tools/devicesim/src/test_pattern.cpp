// SPDX-License-Identifier: GPL-2.0-or-later
#include "devicesim/test_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace devicesim {

namespace {

constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kNeutral = 128;
constexpr int kBits = 16;

struct Yuv {
	uint8_t y, u, v;
};

// Full-range RGB to limited-range BT.709 YCbCr.
Yuv toYuv709(Rgb c)
{
	double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
	double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
	double cb = (b - y) / 1.8556;
	double cr = (r - y) / 1.5748;
	auto clamp = [](double v) {
		return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
	};
	return {clamp(16 + 219 * y), clamp(128 + 224 * cb), clamp(128 + 224 * cr)};
}

// lowbias32: cheap, and mixes well enough that neither the texture nor the
// grain repeats in a way an encoder could predict.
uint32_t mix(uint32_t x)
{
	x ^= x >> 16;
	x *= 0x7feb352dU;
	x ^= x >> 15;
	x *= 0x846ca68bU;
	x ^= x >> 16;
	return x;
}

// One period of a sine in 256 steps, amplitude 127.
const std::array<int8_t, 256> &sineTable()
{
	static const std::array<int8_t, 256> table = [] {
		std::array<int8_t, 256> t{};
		for (size_t i = 0; i < t.size(); i++)
			t[i] = static_cast<int8_t>(
				std::lround(127.0 * std::sin(2.0 * M_PI * static_cast<double>(i) / 256.0)));
		return t;
	}();
	return table;
}

int sine(int phase)
{
	return sineTable()[static_cast<size_t>(phase & 255)];
}

// A still picture with detail at every scale, like a photograph: value noise
// (random levels on a lattice, interpolated) summed over octaves from
// 128-pixel blobs down to 2-pixel grain, around 0. It tiles seamlessly.
constexpr int kTextureSide = 1024; // a power of two
const std::vector<int8_t> &texture()
{
	static const std::vector<int8_t> image = [] {
		std::vector<int> sum(static_cast<size_t>(kTextureSide) * kTextureSide, 0);
		const struct {
			int cell, amplitude;
		} octaves[] = {{128, 56}, {32, 36}, {8, 24}, {2, 12}};
		uint32_t seed = 1;
		for (const auto &octave : octaves) {
			const int cells = kTextureSide / octave.cell;
			std::vector<int> lattice(static_cast<size_t>(cells) * cells);
			for (int &level : lattice)
				level = static_cast<int>(mix(seed++) %
							 static_cast<uint32_t>(2 * octave.amplitude + 1)) -
					octave.amplitude;
			auto at = [&](int cx, int cy) {
				return lattice[static_cast<size_t>((cy % cells) * cells + cx % cells)];
			};
			for (int yy = 0; yy < kTextureSide; yy++) {
				const int cy = yy / octave.cell, fy = yy % octave.cell;
				for (int xx = 0; xx < kTextureSide; xx++) {
					const int cx = xx / octave.cell, fx = xx % octave.cell;
					const int top = at(cx, cy) * (octave.cell - fx) + at(cx + 1, cy) * fx;
					const int bottom =
						at(cx, cy + 1) * (octave.cell - fx) + at(cx + 1, cy + 1) * fx;
					sum[static_cast<size_t>(yy) * kTextureSide + xx] +=
						(top * (octave.cell - fy) + bottom * fy) / (octave.cell * octave.cell);
				}
			}
		}
		std::vector<int8_t> out(sum.size());
		for (size_t i = 0; i < sum.size(); i++)
			out[i] = static_cast<int8_t>(std::clamp(sum[i], -127, 127));
		return out;
	}();
	return image;
}

// Rows from `top` down: the photograph-like texture panning diagonally, a
// disc of rings in front of it that wanders and whose rings widen every
// frame, drifting colour gradients and fresh grain. Sizes and speeds follow the width, so
// every size shows the same scene.
void drawDetailedScene(uint32_t n, int width, int height, int top, uint8_t *y, int yStride, uint8_t *u, int uStride,
		       uint8_t *v, int vStride)
{
	const std::vector<int8_t> &image = texture();
	const int scale = std::max(1, width / 1280); // texture pixels are this many picture pixels wide
	const int frame = static_cast<int>(n & 0xffff);
	const int panX = frame * 4 * width / 1920, panY = frame * 2 * width / 1920;
	const int areaHeight = height - top;
	const int cx = width / 2 + width / 3 * sine(frame / 2) / 127;
	const int cy = top + areaHeight / 2 + areaHeight / 3 * sine(frame / 3 + 64) / 127;
	// Ring phase = r^2 / (32 scale^2), as a 16.16 fixed-point factor.
	const int64_t ringFactor = 65536 / (32 * scale * scale);
	const uint32_t grainSeed = mix(static_cast<uint32_t>(frame) * 0x9e3779b9U);
	const int64_t discR2 = static_cast<int64_t>(areaHeight / 3) * (areaHeight / 3);
	constexpr int kMask = kTextureSide - 1;

	for (int row = top; row < height; row++) {
		uint8_t *line = y + static_cast<ptrdiff_t>(row) * yStride;
		const int8_t *texRow =
			image.data() + static_cast<ptrdiff_t>(((row + panY) / scale) & kMask) * kTextureSide;
		const int64_t dy = row - cy;
		uint32_t grainBits = 0;
		for (int x = 0; x < width; x++) {
			const int detail = texRow[((x + panX) / scale) & kMask];
			const int64_t dx = x - cx;
			const int64_t r2 = dx * dx + dy * dy;
			// Eight pixels of grain from one hash.
			if ((x & 7) == 0)
				grainBits = mix(grainSeed ^ static_cast<uint32_t>(row * width + x));
			const int grain = (static_cast<int>(grainBits & 15) - 8) / 2;
			grainBits >>= 4;
			// Inside the disc the rings, which cover the texture.
			const int scene =
				r2 < discR2 ? sine(static_cast<int>((r2 * ringFactor) >> 16) - frame * 3) : detail;
			const int value = 126 + scene + grain;
			line[x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
		}
	}

	const int chromaWidth = (width + 1) / 2;
	const int chromaHeight = (height + 1) / 2;
	for (int row = (top + 1) / 2; row < chromaHeight; row++) {
		uint8_t *lu = u + static_cast<ptrdiff_t>(row) * uStride;
		uint8_t *lv = v + static_cast<ptrdiff_t>(row) * vStride;
		const int8_t *texRow =
			image.data() + static_cast<ptrdiff_t>(((2 * row + panY) / scale + 512) & kMask) * kTextureSide;
		for (int x = 0; x < chromaWidth; x++) {
			const int detail = texRow[((2 * x + panX) / scale + 512) & kMask];
			const int cb = 128 + sine(x * 256 / chromaWidth + frame) * 3 / 8 + detail / 4;
			const int cr = 128 + sine(row * 512 / chromaHeight - frame * 2 + 64) * 3 / 8 - detail / 4;
			lu[x] = static_cast<uint8_t>(std::clamp(cb, 16, 240));
			lv[x] = static_cast<uint8_t>(std::clamp(cr, 16, 240));
		}
	}
}

} // namespace

void drawTestPattern(uint32_t n, int width, int height, uint8_t *y, int yStride, uint8_t *u, int uStride, uint8_t *v,
		     int vStride, PatternStyle style)
{
	const uint32_t number = n & 0xffff;
	const int bitsEnd = height / 8;
	const int complementEnd = 2 * height / 8;
	const int barsEnd = 7 * height / 8;

	std::array<Yuv, 8> bars;
	for (size_t i = 0; i < bars.size(); i++)
		bars[i] = toYuv709(kBarColours[i]);

	const int side = std::max(2, height - barsEnd);
	const int travel = std::max(1, width - side + 1);
	const int step = std::max(1, width / 120);
	const int squareX = static_cast<int>((static_cast<uint64_t>(n) * static_cast<uint64_t>(step)) %
					     static_cast<uint64_t>(travel));

	const bool detailed = style == PatternStyle::Detailed;
	for (int row = 0; row < (detailed ? complementEnd : height); row++) {
		uint8_t *line = y + static_cast<ptrdiff_t>(row) * yStride;
		if (row < complementEnd) {
			bool complement = row >= bitsEnd;
			for (int k = 0; k < kBits; k++) {
				bool bit = ((number >> (kBits - 1 - k)) & 1) != 0;
				if (complement)
					bit = !bit;
				int x0 = k * width / kBits, x1 = (k + 1) * width / kBits;
				std::memset(line + x0, bit ? kWhite : kBlack, static_cast<size_t>(x1 - x0));
			}
		} else if (row < barsEnd) {
			for (int i = 0; i < 8; i++) {
				int x0 = i * width / 8, x1 = (i + 1) * width / 8;
				std::memset(line + x0, bars[static_cast<size_t>(i)].y, static_cast<size_t>(x1 - x0));
			}
		} else {
			std::memset(line, kBlack, static_cast<size_t>(width));
			std::memset(line + squareX, kWhite, static_cast<size_t>(std::min(side, width - squareX)));
		}
	}

	const int chromaWidth = (width + 1) / 2;
	const int chromaHeight = (height + 1) / 2;
	if (detailed) {
		// Neutral chroma under the number rows, the scene below them.
		const int numberChromaRows = std::min(chromaHeight, (complementEnd + 1) / 2);
		for (int row = 0; row < numberChromaRows; row++) {
			std::memset(u + static_cast<ptrdiff_t>(row) * uStride, kNeutral,
				    static_cast<size_t>(chromaWidth));
			std::memset(v + static_cast<ptrdiff_t>(row) * vStride, kNeutral,
				    static_cast<size_t>(chromaWidth));
		}
		drawDetailedScene(n, width, height, complementEnd, y, yStride, u, uStride, v, vStride);
		return;
	}
	for (int row = 0; row < chromaHeight; row++) {
		uint8_t *lu = u + static_cast<ptrdiff_t>(row) * uStride;
		uint8_t *lv = v + static_cast<ptrdiff_t>(row) * vStride;
		int lumaRow = row * 2;
		if (lumaRow >= complementEnd && lumaRow < barsEnd) {
			for (int i = 0; i < 8; i++) {
				int x0 = i * width / 8 / 2, x1 = (i + 1) * width / 8 / 2;
				if (i == 7)
					x1 = chromaWidth;
				std::memset(lu + x0, bars[static_cast<size_t>(i)].u, static_cast<size_t>(x1 - x0));
				std::memset(lv + x0, bars[static_cast<size_t>(i)].v, static_cast<size_t>(x1 - x0));
			}
		} else {
			std::memset(lu, kNeutral, static_cast<size_t>(chromaWidth));
			std::memset(lv, kNeutral, static_cast<size_t>(chromaWidth));
		}
	}
}

std::optional<uint32_t> readFrameNumber(const uint8_t *y, int stride, int width, int height)
{
	if (width < kBits * 2 || height < 16)
		return std::nullopt;
	// Averages a box in the middle of block k of the row band centred on cy,
	// well inside the block so scaling and coding blur do not reach it.
	auto average = [&](int k, int cy) {
		int bw = std::max(1, width / kBits / 4);
		int bh = std::max(1, height / 32);
		int cx = (2 * k + 1) * width / (2 * kBits);
		int sum = 0, count = 0;
		for (int yy = cy - bh / 2; yy <= cy + bh / 2; yy++) {
			for (int xx = cx - bw / 2; xx <= cx + bw / 2; xx++) {
				sum += y[static_cast<ptrdiff_t>(yy) * stride + xx];
				count++;
			}
		}
		return sum / count;
	};
	const int threshold = (kBlack + kWhite) / 2;
	const int margin = 40; // a blurred or blank picture sits near the threshold
	uint32_t number = 0;
	for (int k = 0; k < kBits; k++) {
		int a = average(k, height / 16);
		int b = average(k, 3 * height / 16);
		if (std::abs(a - threshold) < margin || std::abs(b - threshold) < margin)
			return std::nullopt;
		bool bit = a > threshold;
		bool complement = b > threshold;
		if (bit == complement)
			return std::nullopt;
		number = (number << 1) | (bit ? 1u : 0u);
	}
	return number;
}

void barCentre(int i, int width, int height, int &x, int &yPos)
{
	x = (2 * i + 1) * width / 16;
	yPos = 9 * height / 16;
}

} // namespace devicesim
