// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>

// How many slice threads an H.264 decoder opens with. FFmpeg's automatic
// count gives every decoder the whole machine (a thread per core and one
// more), as if it were alone: sixteen sources on four cores would run eighty
// threads that all want a core at each picture, and fall behind together when
// they start. Here the cores this process may run on are shared among the
// video decoders that exist, module-wide: a decoder alone keeps the machine,
// many together get one thread each.
//
// Threads: any thread; a seat is taken and given back by its decoder's owner.
class DecoderThreads {
public:
	// FFmpeg's own ceiling for an automatic count.
	static constexpr int kMaxThreads = 16;

	// One video decoder's place in the share, held for the decoder's life.
	class Seat {
	public:
		Seat();
		~Seat();
		Seat(const Seat &) = delete;
		Seat &operator=(const Seat &) = delete;
	};

	// The thread count for a decoder opened now: the cores this process may
	// run on (its CPU affinity) divided among the seats taken, at least 1
	// and at most kMaxThreads. With no seat taken, as for one decoder.
	static int share();
	// The seats taken.
	static int seats();

	// What share() gives for this many cores and seats.
	static int shareOf(int cores, int seats);

private:
	static std::atomic<int> taken;
};
