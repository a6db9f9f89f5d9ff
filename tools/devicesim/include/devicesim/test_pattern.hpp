// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The moving test picture that the simulator encodes, and the reader that
// recovers its frame number and checks its colours from a decoded picture.
// Layout, in fractions of the frame so it survives scaling:
//  - the top eighth: the frame number, 16 bits as 16 equal blocks left to
//    right, most significant first, white (Y 235) for 1 and black (Y 16) for 0,
//    then the bitwise complement in the next eighth (so a reader can tell a
//    real number from a blank picture);
//  - the middle: eight vertical colour bars of the colours in kBarColours;
//  - the bottom eighth: a white square that moves across by one step a frame.
// Blocks and bars have the borders k * width / 16 (blocks) and k * width / 8
// (bars); the bars fill the rows from 2/8 to 7/8 of the height. Chroma is
// neutral everywhere but in the bars.
//
// The card is flat and codes to well under 1 Mbit/s at 1080p60, far below
// what a camera sends. The detailed style keeps the two number rows and fills
// everything below them with a moving scene instead: a panning texture with
// detail at every scale, a wandering disc of widening rings in front of it,
// drifting colour gradients and fresh grain on every frame, so that an
// encoder spends its whole bit budget on it as on camera footage.

#include <array>
#include <cstdint>
#include <optional>

namespace devicesim {

struct Rgb {
	uint8_t r, g, b;
};

// Colours of the bars, left to right, as full-range RGB after decoding
// (75% bars, so no channel clips).
constexpr std::array<Rgb, 8> kBarColours = {{
	{191, 191, 191}, // white
	{191, 191, 0},   // yellow
	{0, 191, 191},   // cyan
	{0, 191, 0},     // green
	{191, 0, 191},   // magenta
	{191, 0, 0},     // red
	{0, 0, 191},     // blue
	{0, 0, 0},       // black
}};

enum class PatternStyle {
	Card,     // colour bars and the moving square
	Detailed, // a moving, textured scene below the number rows
};

// Draws frame number n into planar I420 buffers (limited range BT.709).
void drawTestPattern(uint32_t n, int width, int height, uint8_t *y, int yStride, uint8_t *u, int uStride, uint8_t *v,
		     int vStride, PatternStyle style = PatternStyle::Card);

// Reads the frame number from a luma plane of a picture showing the pattern
// (possibly scaled). Empty when the two rows do not agree (no pattern there).
std::optional<uint32_t> readFrameNumber(const uint8_t *y, int stride, int width, int height);

// Centre of bar i (0..7) in a picture of the given size, for colour checks (card style).
void barCentre(int i, int width, int height, int &x, int &yPos);

} // namespace devicesim
