// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

// Where a stream's pictures are anchored on the host clock.
//
// libobs shows a buffered async source on a clock of its own: it starts at
// the first picture's timestamp, at the render that takes that picture, and
// then moves on by one render interval at every render that finds a picture
// waiting (not at the others); a picture is shown once that clock has passed
// its timestamp. It starts the clock again when a timestamp is more than 2 s
// away from it. Two things follow:
//
// - However far the first picture's timestamp lies behind the render that
//   took it, every later picture is shown that much later too. The first
//   picture of a stream comes out late (the decoder opens, the keyframe
//   decodes slowly): stamped with its arrival it would carry that delay into
//   the whole stream, and however the render falls after it (up to a render
//   interval) besides. Instead it is stamped with libobs's next render less
//   its own delay from arrival to hand-off (within 2 ms and half a render
//   interval): the later pictures, which come out after their arrival by
//   about as much or less, find the clock just past them. (Without libobs's
//   render time: with its hand-off.) The pictures after it keep their
//   timestamps on the arrival cadence, but never less than the last
//   timestamp plus a small step: those that arrived before the anchor
//   follow it closely, in order, until the cadence has overtaken it (a frame
//   or two). The same happens after a gap long enough for libobs to start
//   its clock again.
// - While nothing arrives (the stream stalls, pictures are lost) the clock
//   stands still, so stamped on the arrival cadence every later picture
//   would be shown later by the whole gap. After a gap of more than one and
//   a half periods the timestamps go on one period after the last: they keep
//   the cadence and the host clock's rate, but lie behind the host clock by
//   the gaps the stream has had since its anchor (libobs compares a
//   picture's timestamp only with its own clock, and sound is timed apart).
class TimestampAnchor {
public:
	struct Tuning {
		int64_t maxShiftNs;   // a first picture handed on later than this after its cadence stays on it
		int64_t stepNs;       // the least step between two timestamps after the anchor
		int64_t restartGapNs; // a gap in the cadence longer than this anchors again
		int64_t minMarginNs;  // the clock starts at least this much before the render that takes the anchor
	};
	static constexpr Tuning kVideo{1'000'000'000, 1'000'000, 2'000'000'000, 2'000'000};

	// libobs's next render after a time, and its interval (ns); 0 when not known.
	struct Render {
		uint64_t nextNs;
		uint64_t intervalNs;
	};
	// From libobs's last render time and frame interval; none when libobs is not running.
	static Render nextRender(uint64_t nowNs);

	explicit TimestampAnchor(Tuning tuning = kVideo);

	// The timestamp of the next picture, whose timestamp on the arrival
	// cadence is cadenceNs, which arrived at arrivalNs and is handed on at
	// outputNs (all host clock), in a stream of periodNs a picture (0:
	// not known yet), which libobs will first see at the render given.
	// Never less than the previous timestamp.
	uint64_t next(uint64_t cadenceNs, uint64_t arrivalNs, uint64_t outputNs, uint64_t periodNs, Render render = {});
	// A new stream: its first picture is anchored again.
	void reset();

private:
	Tuning tuning;
	bool anchored = false;
	bool handedOn = false; // a timestamp was handed on (reset keeps lastTimestamp)
	int64_t lastCadence = 0;
	int64_t lastArrival = 0;
	int64_t behind = 0; // the gaps taken out of the cadence since the anchor
	int64_t lastTimestamp = 0;
};
