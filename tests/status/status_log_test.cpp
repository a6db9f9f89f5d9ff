// SPDX-License-Identifier: GPL-2.0-or-later
// The status log's limits, on a clock of the test's own: one line a second at
// most, nothing told late by more than that, and a failing state told once
// with a reminder a minute, over an hour in a moment.

#include "status/status_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = status::StatusLog::Clock;

struct Written {
	Clock::duration at;
	std::string text;
};

// A limiter whose clock the test moves; every written line is kept with its time.
class Limited {
public:
	explicit Limited(status::StatusLog::Limits limits = {})
		: limiter(
			  [this](const std::string &text) {
				  written.push_back({now - kStart, text});
			  },
			  [this] { return now; }, limits)
	{
	}

	// Moves the clock in steps, polling as the status rounds do.
	void run(Clock::duration length, Clock::duration step = 250ms)
	{
		for (const auto end = now + length; now < end;) {
			now += step;
			limiter.poll();
		}
	}

	static inline const Clock::time_point kStart{std::chrono::hours(10)};
	Clock::time_point now = kStart;
	std::vector<Written> written;
	status::StatusLog limiter;
};

std::vector<std::string> texts(const std::vector<Written> &written)
{
	std::vector<std::string> out;
	for (const auto &w : written)
		out.push_back(w.text);
	return out;
}

TEST(StatusLogLimiter, AtMostOneLineASecondAndNothingToldLate)
{
	Limited log;
	log.limiter.post("device chosen");
	log.run(100ms, 100ms);
	log.limiter.post("connecting");
	log.run(100ms, 100ms);
	log.limiter.post("connected");
	log.limiter.post("first picture");
	log.run(3s, 50ms);
	log.limiter.post("stream lost");

	ASSERT_EQ(texts(log.written),
		  (std::vector<std::string>{"device chosen", "connecting; connected; first picture", "stream lost"}));
	EXPECT_EQ(log.written[0].at, 0ms) << "the first change waits for nothing";
	EXPECT_EQ(log.written[1].at, 1s) << "waiting changes are told once the second is over";
	EXPECT_EQ(log.written[2].at, 3200ms) << "a change after a quiet second is told at once";
	for (size_t i = 1; i < log.written.size(); i++)
		EXPECT_GE(log.written[i].at - log.written[i - 1].at, 1s);
}

TEST(StatusLogLimiter, AFloodKeepsTheNewestChangesAndSaysHowManyWereLeftOut)
{
	Limited log(status::StatusLog::Limits{1000ms, 60000ms, 3});
	log.limiter.post("first");
	for (int i = 0; i < 10; i++)
		log.limiter.post("change " + std::to_string(i));
	log.run(1s);
	ASSERT_EQ(log.written.size(), 2u);
	EXPECT_EQ(log.written[1].text, "7 earlier changes not told; change 7; change 8; change 9");
	EXPECT_EQ(log.limiter.dropped(), 7u);

	// Changes that keep coming faster than a second: still one line a second.
	for (int i = 0; i < 100; i++) {
		log.limiter.post("flap " + std::to_string(i));
		log.run(100ms, 100ms);
	}
	for (size_t i = 1; i < log.written.size(); i++)
		EXPECT_GE(log.written[i].at - log.written[i - 1].at, 1s) << log.written[i].text;
	EXPECT_LE(log.written.size(), 2u + 11u);
}

// A port refused for an hour: its line once, then a reminder a minute.
TEST(StatusLogLimiter, AFailingStateIsToldOnceThenRemindedOfOnceAMinute)
{
	const std::string refused = "Anna's iPhone is attached, but its app is not answering on port 2345";
	Limited log;
	log.limiter.post(refused);
	for (auto t = 0s; t < 1h; t += 1s) {
		// The status thread looks four times a second and finds the same state.
		for (int i = 0; i < 4; i++) {
			log.limiter.setFailing(refused);
			log.run(250ms);
		}
	}

	ASSERT_EQ(log.written.size(), 1u + 60u) << "one line and a reminder for every full minute after it";
	EXPECT_EQ(log.written[0].text, refused);
	EXPECT_EQ(log.written[1].text, "still " + refused + " (for 1 min)");
	EXPECT_EQ(log.written[1].at, 1min);
	EXPECT_EQ(log.written[60].text, "still " + refused + " (for 60 min)");
	for (size_t i = 2; i < log.written.size(); i++)
		EXPECT_EQ(log.written[i].at - log.written[i - 1].at, 1min);

	// In its first 60 s: the line only (the first reminder is due at 60 s).
	size_t inFirstMinute = 0;
	for (const auto &w : log.written)
		inFirstMinute += w.at < 60s ? 1 : 0;
	EXPECT_EQ(inFirstMinute, 1u);
}

TEST(StatusLogLimiter, AnotherFailingStateStartsItsOwnMinuteAndNoneStopsReminders)
{
	Limited log;
	log.limiter.setFailing("usbmuxd cannot be reached");
	log.run(50s);
	log.limiter.setFailing("Anna's iPhone is not attached");
	log.run(50s);
	EXPECT_TRUE(log.written.empty()) << "a reminder before its state lasted a minute";
	log.run(10s + 250ms);
	ASSERT_EQ(texts(log.written), (std::vector<std::string>{"still Anna's iPhone is not attached (for 1 min)"}));

	log.limiter.setFailing({});
	log.run(10min);
	EXPECT_EQ(log.written.size(), 1u) << "reminded of a state that had ended";
}

} // namespace
