// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace memory {

// Gives the C library's free heap pages back to the system a little while
// after the module has let go of a lot of memory (a camera source freed, a
// stream's decoders closed), on a thread of its own.
//
// Why: glibc gives each thread that allocates a heap of its own and reuses a
// heap only once its thread has ended. The module's decoders and connections
// come and go with their threads, so under a storm of reconnects and source
// changes the number of heaps grows with the most threads that were ever
// alive at once, each keeping the megabytes its decoders once held. That
// memory is free but resident, and OBS would creep up for as long as it runs.
//
// A trim takes each heap's lock for as long as it walks that heap's free
// blocks (well under a millisecond to a few): a thread of OBS's that
// allocates meanwhile waits that long. So requests are gathered for a settling
// time and trims come no closer together than a minimum interval; a stream
// that runs undisturbed requests none. request() never waits for a trim.
class HeapTrimmer {
public:
	using Clock = std::chrono::steady_clock;
	using Trim = std::function<void()>;

	struct Timing {
		Clock::duration settle = std::chrono::seconds(1);          // after the first request of a batch
		Clock::duration minimumInterval = std::chrono::seconds(5); // from the end of one trim to the next
	};

	// trim: what a trim does; the default gives glibc's free pages back.
	explicit HeapTrimmer(Trim trim = trimProcessHeaps);
	HeapTrimmer(Trim trim, Timing timing);
	// stop().
	~HeapTrimmer();
	HeapTrimmer(const HeapTrimmer &) = delete;
	HeapTrimmer &operator=(const HeapTrimmer &) = delete;

	// Starts the thread. Throws std::system_error when it cannot be made.
	void start();
	// Asks for a trim: at the end of the settling time after the first
	// request not yet served, and no sooner than the minimum interval after
	// the last trim. Any thread; takes the lock only to note it. Ignored
	// once stopped.
	void request();
	// Drops a pending request, lets a trim in progress finish and joins the
	// thread. Not on the trimmer's own thread.
	void stop();

	// Trims done so far.
	uint64_t trims() const;

	// malloc_trim(0) with glibc's allocator; nothing with any other.
	static void trimProcessHeaps();

private:
	void run();

	const Trim trim;
	const Timing timing;

	mutable std::mutex mutex;
	std::condition_variable condition;
	bool stopped = false;             // guarded by mutex
	bool pending = false;             // guarded by mutex
	Clock::time_point firstRequest{}; // guarded by mutex: of the pending batch
	Clock::time_point lastTrimEnd{};  // guarded by mutex: none yet is the epoch
	uint64_t trimCount = 0;           // guarded by mutex
	std::thread thread;
};

} // namespace memory
