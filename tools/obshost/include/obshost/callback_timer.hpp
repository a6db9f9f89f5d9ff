// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Times the callbacks of one source type on the thread that calls each of
// them, inside the real libobs: the callbacks of its record (create, update,
// activate, ..., destroy) and the property buttons its properties add.
//
// Works in a program that links this library and is linked with its symbols
// exported (CMake ENABLE_EXPORTS, -rdynamic): the library defines
// obs_register_source_s and obs_properties_add_button2, so a module's calls go
// through here before they reach libobs (found with dlsym(RTLD_NEXT)). The
// watched type's record is registered with each callback wrapped; everything
// else passes unchanged. Process-wide, like libobs itself.

#include <chrono>
#include <string>
#include <vector>

namespace obshost {

// One call of a callback.
struct CallbackCall {
	std::string callback; // "create", "update", ..., or "button:NAME" for a property button
	std::chrono::steady_clock::time_point started;
	std::chrono::nanoseconds took;
	std::string thread; // the calling thread's name
	// Of took, the time the thread was ready to run and waited for a CPU
	// (its run-queue delay, from /proc/thread-self/schedstat; 0 where the
	// kernel does not tell it). A callback that waits for something is off
	// its CPU of its own doing; one that is only preempted on a busy machine
	// waits here.
	std::chrono::nanoseconds runnableWait{0};
	// Voluntary context switches of the thread during the call: it blocked
	// (on a lock, a condition, a socket, a sleep).
	long voluntarySwitches = 0;

	// How long the callback held its caller up by itself: took without
	// the time the scheduler kept the thread from running.
	std::chrono::nanoseconds held() const { return took - runnableWait; }
};

class CallbackTimer {
public:
	// The source type to time; before the module registers it.
	static void watch(const std::string &sourceId);
	// True once the watched type was registered through here.
	static bool active();

	static std::vector<CallbackCall> calls();
	static std::vector<CallbackCall> calls(const std::string &callback);
	static void clear();
	// Until count calls of callback were recorded since the last clear.
	static bool waitFor(const std::string &callback, size_t count, std::chrono::milliseconds timeout);
};

} // namespace obshost
