// The agent's one retry loop. Intervals grow by `factor` up to the maximum;
// the loop never sleeps past the deadline (now + timeout at the start).
#pragma once

#include <algorithm>
#include <functional>
#include <optional>

#include "Common/process/stop.h"
#include "Types/clock.h"
#include "Types/error.h"

namespace morvath::common::retry {

template <class T>
struct Attempt {
  T value{};
  MaybeError err;
  // Ends the loop at once with this error.
  MaybeError stop;
};

template <class T>
struct Outcome {
  T value{};
  MaybeError err;
};

inline constexpr const char* kInvalidParameters =
    "One or more parameters failed validation for RetryWithExponentialBackoff().";

template <class T>
Outcome<T> RetryWithExponentialBackoff(const std::function<Attempt<T>()>& operation,
                                       const std::function<void(int)>& onRetry, Duration initial,
                                       std::optional<Duration> maxInterval, Duration timeout,
                                       Clock& clock, double factor) {
  const Duration max = maxInterval.value_or(timeout);
  if (initial.count() < 0 || max < initial || timeout.count() < 0 || factor < 1) {
    morvath::common::process::Panic(kInvalidParameters);
  }
  const TimePoint deadline = clock.Now() + timeout;
  Duration interval = initial;
  for (int attempt = 0;; ++attempt) {
    Attempt<T> a = operation();
    if (a.stop) return {std::move(a.value), std::move(a.stop)};
    if (!a.err) return {std::move(a.value), std::nullopt};
    if (clock.Now() + interval > deadline) return {std::move(a.value), std::move(a.err)};
    if (onRetry) onRetry(attempt);
    clock.Sleep(interval);
    const double next = static_cast<double>(interval.count()) * factor;
    interval = next >= static_cast<double>(max.count()) ? max : Duration(static_cast<Duration::rep>(next));
  }
}

}  // namespace morvath::common::retry
