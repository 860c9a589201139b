// The minimum-rate watch that both clients keep over a transfer.
#include "transport/rate_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using zel::transport::ClientOptions;
using zel::transport::RateWatch;

struct Step {
    int spentMs;
    std::uint64_t bytes;
};

struct RateCase {
    const char *name;
    std::vector<Step> steps;
    bool keeps; // the watch has not failed after the last step
};

void PrintTo(const RateCase &c, std::ostream *os) {
    *os << c.name;
}

class RateWatchCases : public ::testing::TestWithParam<RateCase> {};

// 1 KiB/s over a 1 s window: 1,024 bytes a window.
TEST_P(RateWatchCases, AWindowWithTooFewBytesFails) {
    RateWatch watch(1024, 1000);
    bool kept = true;
    for (const Step &s : GetParam().steps)
        kept = watch.add(milliseconds(s.spentMs), s.bytes);
    EXPECT_EQ(kept, GetParam().keeps);
    EXPECT_EQ(watch.failed(), !GetParam().keeps);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RateWatchCases,
    ::testing::Values(
        // A byte each 0.25 s: each interval ends with data, and every one of them counts.
        RateCase{"TrickleWithDataEveryWait", {{250, 1}, {250, 1}, {250, 1}, {250, 1}}, false},
        RateCase{"JustShortOfTheWindow", {{999, 0}}, true},
        RateCase{"WaitForTheHeadCounts", {{600, 0}, {400, 100}}, false},
        RateCase{"EnoughInTheWindow", {{500, 0}, {500, 1024}}, true},
        // A good window starts the next one afresh; the second one is too slow.
        RateCase{"SecondWindowTooSlow", {{1000, 4096}, {1000, 10}}, false},
        RateCase{"ManyGoodWindows", {{1000, 2000}, {1000, 2000}, {1000, 2000}}, true}),
    [](const ::testing::TestParamInfo<RateCase> &row) { return std::string(row.param.name); });

TEST(RateWatch, StaysFailedUntilRestarted) {
    RateWatch watch(1024, 1000);
    EXPECT_FALSE(watch.add(milliseconds(1000), 0));
    EXPECT_FALSE(watch.add(milliseconds(1), 1u << 20));
    watch.restart();
    EXPECT_TRUE(watch.add(milliseconds(500), 0));
    EXPECT_EQ(watch.untilWindowEnd(), milliseconds(500));
}

// How long a client may block without counting bytes before the watch would fail: the end of
// this window while it is short of bytes, else the end of the next one.
TEST(RateWatch, TheTimeABlockedCallMayTakeWithoutBytes) {
    RateWatch watch(1024, 1000);
    EXPECT_EQ(watch.untilFailureWithoutBytes(), milliseconds(1000));
    watch.add(milliseconds(300), 100);
    EXPECT_EQ(watch.untilFailureWithoutBytes(), milliseconds(700));
    watch.add(milliseconds(100), 2000);
    EXPECT_EQ(watch.untilFailureWithoutBytes(), milliseconds(1600));
    watch.add(milliseconds(600), 0);
    EXPECT_EQ(watch.untilFailureWithoutBytes(), milliseconds(1000));
    watch.add(milliseconds(1000), 0);
    EXPECT_TRUE(watch.failed());
    EXPECT_EQ(watch.untilFailureWithoutBytes(), milliseconds(0));
}

TEST(RateWatch, TheOptionsRuleElseTheDefaultRateOverTheTimeOut) {
    ClientOptions options;
    RateWatch byTimeout = RateWatch::forTimeout(options, 3000);
    EXPECT_EQ(byTimeout.windowMs(), 3000u);
    EXPECT_EQ(byTimeout.bytesPerSecond(), zel::transport::kDefaultMinimumRateBytesPerSecond);
    options.minimumRateBytesPerSecond = 10;
    options.rateWindowMs = 200;
    RateWatch byOptions = RateWatch::forTimeout(options, 3000);
    EXPECT_EQ(byOptions.windowMs(), 200u);
    EXPECT_EQ(byOptions.bytesPerSecond(), 10u);
}

} // namespace
