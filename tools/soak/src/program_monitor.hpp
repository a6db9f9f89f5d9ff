// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Watches what reaches the program: tells each picture's device by the mark
// in the test picture and each sound's by its pitch, and checks that
//  - no picture or sound comes from a device the program source has not
//    selected (after a grace period),
//  - every picture of the test pattern is whole: the moving square stands
//    where the picture's frame number puts it,
//  - the selected device, once listed and left alone for a while, is seen
//    (with the picture moving on) and heard, without long gaps.
// Pictures are read on libobs's video thread (kept short: findings are
// queued); sound, the reports and the liveness checks run on a thread of its
// own, started by start and joined by stop or the destructor.

#include "device_set.hpp"
#include "expectations.hpp"
#include "failure_log.hpp"
#include "options.hpp"
#include "obshost/host.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace soak {

class ProgramMonitor {
public:
	ProgramMonitor(obshost::Host &host, const DeviceSet &devices, Expectations &expectations, FailureLog &failures,
		       const Options &options);
	~ProgramMonitor();
	ProgramMonitor(const ProgramMonitor &) = delete;
	ProgramMonitor &operator=(const ProgramMonitor &) = delete;

	void start();
	void stop();

	uint64_t frames() const { return frameCount.load(); }
	Clock::time_point lastFrame() const;
	std::string summary() const;

private:
	struct Finding {
		std::string kind;
		std::string message;
		std::optional<obshost::Frame> picture; // to save, when asked to
	};
	struct PerDevice {
		uint64_t pictures = 0;
		uint64_t sounds = 0;
		uint32_t lastNumber = 0;
		Clock::time_point lastFresh{}; // a picture with a new frame number
		Clock::time_point lastSound{};
		int wrongRun = 0; // packets in a row of its sound while not allowed
	};

	void onFrame(const obshost::Frame &frame);
	void run();
	void readSound();
	void checkLiveness(Clock::time_point now);

	obshost::Host &host;
	const DeviceSet &devices;
	Expectations &expectations;
	FailureLog &failures;
	const Options &options;

	std::atomic<uint64_t> frameCount{0};
	std::atomic<int64_t> lastFrameNs{0};

	mutable std::mutex mutex; // over everything below
	std::condition_variable wake;
	bool stopping = false;
	std::thread thread;
	std::deque<Finding> findings;
	std::vector<PerDevice> perDevice;
	uint64_t blank = 0, unreadable = 0, damaged = 0, wrongPictures = 0;
	uint64_t silent = 0, unattributed = 0, wrongSounds = 0, straySounds = 0;
	uint64_t lastAudioNs = 0;
	bool savedDamaged = false, savedWrong = false;

	// Liveness: the expectation being checked and whether its gaps were reported.
	int liveSource = -1, liveDevice = -1;
	Clock::time_point liveSince{};
	bool pictureGapReported = false, soundGapReported = false;
	bool pictureBack = false, soundBack = false;        // the first of each since the expectation began was timed
	std::vector<double> pictureRecovery, soundRecovery; // seconds from the expectation's start
	double checkedSeconds = 0;
	uint64_t pictureGaps = 0, soundGaps = 0;
};

} // namespace soak
