/*
 * Tests the retry loop against a fake clock: sleep lengths, attempt times, callback indices, the
 * deadline check, early stop and success, and the rule that invalid parameters panic before the
 * operation runs. Recorder builds an always-failing operation that logs when each attempt starts
 * and then advances the clock a little.
 */
#include "Common/retry/retry.h"

#include <gtest/gtest.h>

#include "TestSupport/fake_clock.h"

namespace morvath::common::retry {
namespace {

using std::chrono::seconds;
using testing::FakeClock;

struct Recorder {
  explicit Recorder(FakeClock& c) : clock(c), start(c.Now()) {}
  FakeClock& clock;
  TimePoint start;
  std::vector<Duration> attemptsAt;
  std::vector<int> callbacks;

  std::function<Attempt<int>()> AlwaysFail() {
    return [this] {
      attemptsAt.push_back(clock.Now() - start);
      // Real operations take time; without it an interval equal to the
      // time-out would still fit before the deadline.
      clock.Advance(std::chrono::microseconds(1));
      // Value and error both carry the attempt's number, so a test can tell which attempt's result
      // the loop returned.
      return Attempt<int>{static_cast<int>(attemptsAt.size()), Error("fail " + std::to_string(attemptsAt.size())), {}};
    };
  }
  std::function<void(int)> OnRetry() {
    return [this](int i) { callbacks.push_back(i); };
  }
};

// With a 2s interval and a 5s time-out, attempts start at 0, about 2s and about 4s. At the third,
// 4s plus 2s passes the deadline, so there are three attempts and callbacks 0 and 1.
TEST(Retry, FixedIntervalsUntilAnotherWaitWouldPassTheDeadline) {
  FakeClock clock;
  Recorder r(clock);
  auto out = RetryWithExponentialBackoff<int>(r.AlwaysFail(), r.OnRetry(), seconds(2), std::nullopt, seconds(5), clock, 1);
  ASSERT_EQ(r.attemptsAt.size(), 3u);
  EXPECT_EQ(std::chrono::duration_cast<seconds>(r.attemptsAt[1]), seconds(2));
  EXPECT_EQ(std::chrono::duration_cast<seconds>(r.attemptsAt[2]), seconds(4));
  EXPECT_EQ(r.callbacks, (std::vector<int>{0, 1}));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(), "fail 3");
  EXPECT_EQ(out.value, 3);
}

// The microsecond each attempt takes puts now plus 1s just past the 1s deadline, so no callback or
// sleep happens.
TEST(Retry, IntervalEqualToTimeoutRunsOnce) {
  FakeClock clock;
  Recorder r(clock);
  auto out = RetryWithExponentialBackoff<int>(r.AlwaysFail(), r.OnRetry(), seconds(1), std::nullopt, seconds(1), clock, 1);
  EXPECT_EQ(r.attemptsAt.size(), 1u);
  EXPECT_TRUE(r.callbacks.empty());
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(out.err);
}

// Intervals go 1, 2, then clamp at 3. Seven sleeps total 18s, and one more 3s sleep would reach
// 21s, past the 20s deadline.
TEST(Retry, GrowsByFactorUpToMaximum) {
  FakeClock clock;
  Recorder r(clock);
  RetryWithExponentialBackoff<int>(r.AlwaysFail(), nullptr, seconds(1), seconds(3), seconds(20), clock, 2);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{seconds(1), seconds(2), seconds(3), seconds(3), seconds(3),
                                                    seconds(3), seconds(3)}));
}

// The stop error is returned even when err is also set, together with the attempt's value. Then a
// success after two soft failures returns at once with no error.
TEST(Retry, StopErrorAndSuccessEndAtOnce) {
  FakeClock clock;
  auto stop = RetryWithExponentialBackoff<std::string>(
      [] { return Attempt<std::string>{"v", Error("soft"), Error("hard")}; }, nullptr, seconds(1), std::nullopt,
      std::chrono::hours(1), clock, 1);
  ASSERT_TRUE(stop.err);
  EXPECT_EQ(stop.err->Message(), "hard");
  EXPECT_EQ(stop.value, "v");

  int calls = 0;
  auto ok = RetryWithExponentialBackoff<bool>(
      [&] {
        ++calls;
        return calls < 3 ? Attempt<bool>{false, Error("not yet"), {}} : Attempt<bool>{true, {}, {}};
      },
      nullptr, seconds(2), std::nullopt, std::chrono::minutes(30), clock, 1);
  EXPECT_FALSE(ok.err);
  EXPECT_TRUE(ok.value);
  EXPECT_EQ(calls, 3);
}

TEST(Retry, InvalidParametersStopTheProcess) {
  struct Case {
    Duration initial;
    std::optional<Duration> max;
    Duration timeout;
    double factor;
  };
  // Each case breaks one rule: a maximum below the initial interval (also when the maximum
  // defaults to the time-out), a factor below 1, a negative initial interval, a negative time-out,
  // or an explicit maximum below the initial interval.
  const Case cases[] = {
      {seconds(1), std::nullopt, seconds(0), 1},   // the time-out is the maximum, below the initial interval
      {seconds(1), std::nullopt, seconds(10), 0.5},
      {seconds(-1), std::nullopt, seconds(10), 1},
      {seconds(1), std::nullopt, seconds(-1), 1},
      {seconds(5), seconds(2), seconds(10), 1},
  };
  FakeClock clock;
  // Makes Panic throw ProcessStopped instead of ending the test process, so the stop can be caught
  // below.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  for (const auto& c : cases) {
    bool ran = false;
    try {
      RetryWithExponentialBackoff<int>([&] { ran = true; return Attempt<int>{}; }, nullptr, c.initial, c.max,
                                       c.timeout, clock, c.factor);
      ADD_FAILURE() << "expected a stop";
    } catch (const morvath::common::process::ProcessStopped& s) {
      EXPECT_EQ(s.message, kInvalidParameters);
    }
    // Parameters are checked before the first attempt, so the operation never runs.
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace morvath::common::retry
