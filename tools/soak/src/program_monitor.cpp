// SPDX-License-Identifier: GPL-2.0-or-later
#include "program_monitor.hpp"

#include "devicesim/test_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace soak {

namespace {

// Judges the program's output along two paths that meet in perDevice. onFrame reads the number in
// a picture on the video thread, checks its device and square, and queues what is wrong. The
// monitor's thread wakes for that queue to save and report it, and on each tick measures the tones
// in new audio packets and compares the last picture and sound with what is expected. Counters and
// the queue are shared under mutex, which summary also takes; reports and questions to
// expectations are made without it.
constexpr auto kTick = std::chrono::milliseconds(100);
// Sound: a packet quieter than this is silence; a device's tone is in a
// packet when at least this share of the packet's power is at its pitch.
constexpr double kSilentRms = 0.02;
constexpr double kToneShare = 0.25;
// A deselected device's sound fails the check when it lasts this many
// packets in a row. A single packet is the last partial tick of the source's
// earlier sound, which libobs keeps and mixes when the source's sound
// resumes; it is counted as stray.
constexpr int kWrongSoundRun = 3;
// The moving square may stand this many pixels off (coding blur).
constexpr int kSquareSlack = 3;

Clock::time_point toTimePoint(uint64_t ns)
{
	return Clock::time_point(std::chrono::nanoseconds(ns));
}

// Share of the packet's power at hz (Goertzel), between 0 and about 1.
double toneShare(const std::vector<float> &samples, double hz, double rate)
{
	const double w = 2.0 * M_PI * hz / rate;
	const double c = 2.0 * std::cos(w);
	double s1 = 0, s2 = 0, energy = 0;
	for (float x : samples) {
		const double s = x + c * s1 - s2;
		s2 = s1;
		s1 = s;
		energy += double(x) * x;
	}
	if (energy <= 0)
		return 0;
	const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
	// A pure tone of amplitude A over N samples gives power near (A*N/2)^2 and energy near
	// A^2*N/2, so the quotient comes out near 1; two equally loud tones get about half each.
	return 2.0 * power / (static_cast<double>(samples.size()) * energy);
}

// Where the test picture numbered n draws its moving square (see
// devicesim::drawTestPattern), and the row through its middle.
struct Square {
	int x, side, row;
};

Square squareOf(uint32_t n, int width, int height)
{
	// At 1920x1080 the bars end at row 945, leaving a side of 135, a travel of 1786, a step of 16
	// and row 1012. Number 100 puts x at 1600; number 112 wraps, as 1792 % 1786 is 6.
	const int barsEnd = 7 * height / 8;
	const int side = std::max(2, height - barsEnd);
	const int travel = std::max(1, width - side + 1);
	const int step = std::max(1, width / 120);
	// Multiplied in 64 bits, as a large n times the step could wrap in 32 and move the square.
	const int x = static_cast<int>(static_cast<uint64_t>(n) * static_cast<uint64_t>(step) %
				       static_cast<uint64_t>(travel));
	return {x, side, barsEnd + side / 2};
}

// Empty when the square stands where the number puts it; else what is wrong.
std::optional<std::string> squareMisplaced(const obshost::Frame &f, uint32_t n)
{
	const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
	const Square sq = squareOf(n, w, h);
	const uint8_t *line = f.y.data() + static_cast<size_t>(sq.row) * f.width;
	int first = -1, last = -1;
	for (int x = 0; x < w; ++x) {
		// Only the outermost bright pixels are kept: the check compares both edges with the
		// computed ones, so a square cut short by more than the slack fails as well as one that
		// has moved.
		if (line[x] > 126) {
			if (first < 0)
				first = x;
			last = x;
		}
	}
	char text[160];
	if (first < 0) {
		snprintf(text, sizeof(text), "no square in row %d, the number puts it at x %d-%d", sq.row, sq.x,
			 sq.x + sq.side - 1);
		return std::string(text);
	}
	if (std::abs(first - sq.x) <= kSquareSlack && std::abs(last - (sq.x + sq.side - 1)) <= kSquareSlack)
		return std::nullopt;
	snprintf(text, sizeof(text), "white in row %d at x %d-%d, the number puts the square at x %d-%d", sq.row, first,
		 last, sq.x, sq.x + sq.side - 1);
	return std::string(text);
}

// A picture with no pattern is blank when all of it is black (no picture shown).
bool isBlank(const obshost::Frame &f)
{
	for (size_t i = 0; i < f.y.size(); i += 997)
		if (f.y[i] > 24)
			return false;
	return true;
}

double age(Clock::time_point now, Clock::time_point then)
{
	return std::chrono::duration<double>(now - then).count();
}

} // namespace

// perDevice gets its slot for each device here and keeps that size, so a device number indexes it
// directly. The other arguments are held by reference and must outlive the monitor.
ProgramMonitor::ProgramMonitor(obshost::Host &host, const DeviceSet &devices, Expectations &expectations,
			       FailureLog &failures, const Options &options)
	: host(host),
	  devices(devices),
	  expectations(expectations),
	  failures(failures),
	  options(options),
	  perDevice(static_cast<size_t>(devices.size()))
{
}

ProgramMonitor::~ProgramMonitor()
{
	// A std::thread destroyed while joinable ends the process, so the thread is joined first.
	stop();
}

void ProgramMonitor::start()
{
	// Until the first picture arrives lastFrame answers with the start time, not the clock's
	// epoch, which would look like a very long gap.
	lastFrameNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
	host.setFrameListener([this](const obshost::Frame &frame) { onFrame(frame); });
	thread = std::thread([this] { run(); });
}

void ProgramMonitor::stop()
{
	host.setFrameListener({});
	{
		// Set under the mutex so that run cannot test the flag, miss the change and then sleep
		// through the notification.
		std::lock_guard lock(mutex);
		stopping = true;
	}
	wake.notify_all();
	if (thread.joinable())
		thread.join();
}

Clock::time_point ProgramMonitor::lastFrame() const
{
	return toTimePoint(static_cast<uint64_t>(lastFrameNs.load()));
}

// libobs's video thread: kept short.
void ProgramMonitor::onFrame(const obshost::Frame &frame)
{
	frameCount++;
	lastFrameNs = static_cast<int64_t>(frame.arrivalNs);
	const auto at = toTimePoint(frame.arrivalNs);
	const auto number = devicesim::readFrameNumber(frame.y.data(), static_cast<int>(frame.width),
						       static_cast<int>(frame.width), static_cast<int>(frame.height));
	// The bits above the low twelve are the device's mark: 0x2005 asks for mark 2. A number whose
	// mark no device has counts as unreadable below, not as blank.
	std::optional<int> device = number ? devices.byMark(*number >> 12) : std::nullopt;
	if (!device) {
		const bool nothing = !number && isBlank(frame);
		std::lock_guard lock(mutex);
		(nothing ? blank : unreadable)++;
		return;
	}
	const int d = *device;
	std::string why;
	const bool allowed = expectations.allowed(d, at, &why);
	const auto misplaced = squareMisplaced(frame, *number);
	// expectations is asked only about a misplaced square; when it says the device is out of step,
	// the picture is not counted as damaged.
	const bool excused = misplaced && expectations.outOfStepNow(d);
	char head[96];
	snprintf(head, sizeof(head), "the program shows %s (picture 0x%04x)", devices.label(d).c_str(), *number);

	std::lock_guard lock(mutex);
	PerDevice &p = perDevice[static_cast<size_t>(d)];
	p.pictures++;
	// A repeated number leaves lastFresh alone, so a frozen picture ages until checkLiveness
	// reports it. The second test accepts a first picture numbered 0, which equals lastNumber's
	// initial value.
	if (*number != p.lastNumber || p.lastFresh == Clock::time_point{}) {
		p.lastNumber = *number;
		p.lastFresh = at;
	}
	if (!allowed) {
		wrongPictures++;
		Finding f{"wrong-device", std::string(head) + ": " + why, std::nullopt};
		if (!options.artifacts.empty() && !savedWrong) {
			f.picture = frame;
			savedWrong = true;
		}
		findings.push_back(std::move(f));
	}
	if (misplaced && !excused) {
		damaged++;
		Finding f{"damaged-picture", std::string(head) + " damaged: " + *misplaced, std::nullopt};
		if (!options.artifacts.empty() && !savedDamaged) {
			f.picture = frame;
			savedDamaged = true;
		}
		findings.push_back(std::move(f));
	}
	if (findings.size() > 64)
		findings.pop_front(); // counted above; a flood is not printed in full
	wake.notify_all();
}

void ProgramMonitor::run()
{
	auto next = Clock::now();
	std::unique_lock lock(mutex);
	while (!stopping) {
		wake.wait_until(lock, next, [this] { return stopping || !findings.empty(); });
		std::deque<Finding> found;
		// Taking the whole queue lets the lock go before pictures are written and failures
		// reported, so onFrame does not wait for the disk.
		found.swap(findings);
		lock.unlock();
		for (Finding &f : found) {
			std::string message = f.message;
			if (f.picture) {
				const std::string path = options.artifacts + "/" + f.kind + ".png";
				if (obshost::Host::savePng(*f.picture, path))
					message += " (saved as " + path + ")";
			}
			failures.report(f.kind, message);
		}
		const auto now = Clock::now();
		if (now >= next) {
			readSound();
			checkLiveness(now);
			// Counted from this tick's start, so ticks missed during slow work are dropped, not
			// made up.
			next = now + kTick;
		}
		lock.lock();
	}
}

void ProgramMonitor::readSound()
{
	// lastAudioNs is the cursor into the host's packets; it is used on this thread alone, hence
	// without the lock.
	const std::vector<obshost::AudioPacket> packets = host.audioSince(lastAudioNs);
	for (const obshost::AudioPacket &packet : packets) {
		if (packet.arrivalNs <= lastAudioNs || packet.channels.empty())
			continue;
		lastAudioNs = packet.arrivalNs;
		const std::vector<float> &samples = packet.channels[0];
		double sum = 0;
		for (float x : samples)
			sum += double(x) * x;
		const double rms = samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
		// A silent packet skips the device loop, so it neither lengthens nor ends a wrongRun.
		if (rms < kSilentRms) {
			std::lock_guard lock(mutex);
			silent++;
			continue;
		}
		const auto at = toTimePoint(packet.arrivalNs);
		bool any = false;
		for (int d = 0; d < devices.size(); ++d) {
			// Each device is tested on its own, so a mix of two equal tones, about 0.5 each,
			// counts as heard for both.
			const bool heard = toneShare(samples, devices[d].toneHz, 48000) >= kToneShare;
			std::string why;
			const bool allowed = !heard || expectations.allowed(d, at, &why);
			any = any || heard;
			bool report = false;
			{
				std::lock_guard lock(mutex);
				PerDevice &p = perDevice[static_cast<size_t>(d)];
				if (heard) {
					p.sounds++;
					p.lastSound = at;
				}
				if (!allowed) {
					p.wrongRun++;
					// Equality makes a run of ten packets one report, at the third. A run that
					// ends after one or two adds one to straySounds instead.
					report = p.wrongRun == kWrongSoundRun;
					if (report)
						wrongSounds++;
				} else {
					if (p.wrongRun > 0 && p.wrongRun < kWrongSoundRun)
						straySounds++;
					p.wrongRun = 0;
				}
			}
			if (report)
				failures.report("wrong-device",
						"the program sounds " + devices.label(d) + "'s tone (" +
							std::to_string(static_cast<int>(devices[d].toneHz)) +
							" Hz): " + why);
		}
		if (!any) {
			std::lock_guard lock(mutex);
			unattributed++;
		}
	}
}

void ProgramMonitor::checkLiveness(Clock::time_point now)
{
	if (!options.liveness)
		return;
	const auto e = expectations.expected();
	if (!e) {
		// Makes whatever is expected next differ from the stored values, so its flags start
		// afresh.
		liveSource = liveDevice = -1;
		return;
	}
	// A new since alone also begins a new period: the recovery is timed again and gaps may be
	// reported again.
	if (e->source != liveSource || e->device != liveDevice || e->since != liveSince) {
		liveSource = e->source;
		liveDevice = e->device;
		liveSince = e->since;
		pictureGapReported = soundGapReported = false;
		pictureBack = soundBack = false;
	}
	Clock::time_point fresh, sound;
	{
		std::lock_guard lock(mutex);
		const PerDevice &p = perDevice[static_cast<size_t>(e->device)];
		fresh = p.lastFresh;
		sound = p.lastSound;
		// How long the device took to show and sound after the program asked
		// for it (to a tick: the first tick that finds it back).
		if (!pictureBack && now >= e->since && fresh >= e->since) {
			pictureBack = true;
			pictureRecovery.push_back(age(now, e->since));
		}
		if (!soundBack && now >= e->since && sound >= e->since) {
			soundBack = true;
			soundRecovery.push_back(age(now, e->since));
		}
	}
	const auto due = e->since + options.settle;
	if (now < due)
		return;
	{
		std::lock_guard lock(mutex);
		checkedSeconds += std::chrono::duration<double>(kTick).count();
	}
	const std::string who = devices.label(e->device);
	char context[200];
	snprintf(context, sizeof(context),
		 "camera-%d selects %s, listed and undisturbed for %.1f s (other devices: %s)", e->source, who.c_str(),
		 age(now, e->since), expectations.disturbances(e->device).c_str());

	auto lastSeen = [&](Clock::time_point t) {
		if (t < e->since)
			return std::string("none since then");
		char text[48];
		snprintf(text, sizeof(text), "the last %.1f s ago", age(now, t));
		return std::string(text);
	};
	// With since at 100 s, settle 5 s and liveGap 2 s, a last new picture at 104 s is late after
	// 106 s; one at 101 s is late after 105 s, as due is the later bound.
	const bool pictureLate = now > std::max(due, fresh + options.liveGap);
	if (pictureLate && !pictureGapReported) {
		pictureGapReported = true;
		{
			std::lock_guard lock(mutex);
			pictureGaps++;
		}
		failures.report("no-picture",
				"no new picture from " + who + " in the program (" + lastSeen(fresh) + "): " + context);
	} else if (!pictureLate) {
		// Cleared once pictures move again, so each gap is reported once and a later one anew.
		pictureGapReported = false;
	}
	const bool soundLate = now > std::max(due, sound + options.liveGap);
	if (soundLate && !soundGapReported) {
		soundGapReported = true;
		{
			std::lock_guard lock(mutex);
			soundGaps++;
		}
		failures.report("no-sound",
				"no sound from " + who + " in the program (" + lastSeen(sound) + "): " + context);
	} else if (!soundLate) {
		soundGapReported = false;
	}
}

std::string ProgramMonitor::summary() const
{
	std::lock_guard lock(mutex);
	std::string s;
	char line[400];
	snprintf(line, sizeof(line), "  program pictures: %llu frames; blank %llu, without a readable mark %llu\n",
		 static_cast<unsigned long long>(frameCount.load()), static_cast<unsigned long long>(blank),
		 static_cast<unsigned long long>(unreadable));
	s += line;
	for (int d = 0; d < devices.size(); ++d) {
		const PerDevice &p = perDevice[static_cast<size_t>(d)];
		snprintf(line, sizeof(line), "    %s: %llu pictures, %llu sound packets (%d Hz)\n",
			 devices.label(d).c_str(), static_cast<unsigned long long>(p.pictures),
			 static_cast<unsigned long long>(p.sounds), static_cast<int>(devices[d].toneHz));
		s += line;
	}
	snprintf(line, sizeof(line),
		 "  program sound: silent packets %llu, packets of no device's tone %llu, stray packets of a "
		 "deselected device %llu\n"
		 "  checks: wrong-device pictures %llu, sounds %llu; damaged pictures %llu; liveness checked %.0f s, "
		 "picture gaps %llu, sound gaps %llu\n",
		 static_cast<unsigned long long>(silent), static_cast<unsigned long long>(unattributed),
		 static_cast<unsigned long long>(straySounds), static_cast<unsigned long long>(wrongPictures),
		 static_cast<unsigned long long>(wrongSounds), static_cast<unsigned long long>(damaged), checkedSeconds,
		 static_cast<unsigned long long>(pictureGaps), static_cast<unsigned long long>(soundGaps));
	s += line;
	auto figures = [](std::vector<double> v) {
		if (v.empty())
			return std::string("none timed");
		// v is a copy, so sorting leaves the recorded order alone. With ten values p50 is index 5
		// and p90 index 9, here the largest.
		std::sort(v.begin(), v.end());
		char text[96];
		snprintf(text, sizeof(text), "%zu timed, p50 %.2f s, p90 %.2f s, max %.2f s", v.size(), v[v.size() / 2],
			 v[v.size() * 9 / 10], v.back());
		return std::string(text);
	};
	s += "  back after the program asked (settled): picture " + figures(pictureRecovery) + "; sound " +
	     figures(soundRecovery) + "\n";
	return s;
}

} // namespace soak
