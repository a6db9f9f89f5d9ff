#include "devicesim/test_pattern.hpp"

#include <algorithm>
#include <cstring>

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

} // namespace

void drawTestPattern(uint32_t n, int width, int height, uint8_t *y, int yStride, uint8_t *u, int uStride, uint8_t *v,
		     int vStride)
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

	for (int row = 0; row < height; row++) {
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
