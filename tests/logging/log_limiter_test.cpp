// SPDX-License-Identifier: GPL-2.0-or-later
// The module's log-rate rule on a clock of the test's own: which of a series
// of lines go out, and the count of those held back that each line can tell.

#include "logging/log_limiter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kMs = 1'000'000;

struct Attempt {
	uint64_t atMs;
	bool allowed;
	uint64_t heldBackBefore; // when allowed
};

struct LimiterCase {
	const char *name;
	uint64_t periodMs;
	std::vector<Attempt> attempts;
};

class LogLimiterRule : public testing::TestWithParam<LimiterCase> {};

TEST_P(LogLimiterRule, LetsOneLineOutAPeriodAndCountsTheRest)
{
	const LimiterCase &c = GetParam();
	LogLimiter limiter(c.periodMs * kMs);
	for (const Attempt &a : c.attempts) {
		SCOPED_TRACE(testing::Message() << "at " << a.atMs << " ms");
		EXPECT_EQ(limiter.allow(a.atMs * kMs), a.allowed);
		if (a.allowed) {
			EXPECT_EQ(limiter.heldBackBefore(), a.heldBackBefore);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	LogLimiter, LogLimiterRule,
	testing::Values(
		// A line for every packet of a second-long flood: the first and one a second.
		LimiterCase{"ASecond",
			    1000,
			    {{0, true, 0},
			     {1, false, 0},
			     {500, false, 0},
			     {999, false, 0},
			     {1000, true, 3},
			     {1001, false, 0},
			     {2500, true, 1},
			     {9000, true, 0}}},
		// The decoders' failures: once a minute, from the last line that went out.
		LimiterCase{"AMinute",
			    60000,
			    {{5, true, 0}, {59000, false, 0}, {60004, false, 0}, {60005, true, 2}, {61000, false, 0}}},
		// A clock that went back (another thread's earlier reading) lets the line out.
		LimiterCase{"ClockBack", 1000, {{5000, true, 0}, {5001, false, 0}, {4000, true, 1}, {4001, false, 0}}},
		// The first line goes out whatever the clock reads.
		LimiterCase{"FromZero", 1000, {{0, true, 0}, {0, false, 0}, {999, false, 0}, {1000, true, 2}}}),
	[](const testing::TestParamInfo<LimiterCase> &info) { return std::string(info.param.name); });

TEST(LogLimiter, CountIsDueOnceThePeriodIsOver)
{
	LogLimiter limiter(1000 * kMs);
	EXPECT_FALSE(limiter.due(0)) << "nothing held back";
	ASSERT_TRUE(limiter.allow(10 * kMs));
	EXPECT_FALSE(limiter.due(2000 * kMs)) << "nothing held back";
	EXPECT_FALSE(limiter.allow(20 * kMs));
	EXPECT_FALSE(limiter.allow(30 * kMs));
	EXPECT_EQ(limiter.heldBack(), 2u);
	EXPECT_FALSE(limiter.due(1009 * kMs));
	EXPECT_TRUE(limiter.due(1010 * kMs));
	ASSERT_TRUE(limiter.allow(1010 * kMs));
	EXPECT_EQ(limiter.heldBackBefore(), 2u);
	EXPECT_EQ(limiter.heldBack(), 0u);
	EXPECT_FALSE(limiter.due(5000 * kMs));
}

} // namespace
