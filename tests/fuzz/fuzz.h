// What the fuzzing harnesses share. Each harness is one reader's entry point
// in the LLVMFuzzerTestOneInput form: scripts/fuzz.sh drives it with AFL++,
// and CTest replays its seed corpus and its regression inputs through it
// (replay_test.cpp), under the sanitizers of the host preset.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Types/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace morvath::fuzz {

// Called with a broken property of the reader. The default writes it and
// aborts, which the fuzzer records as a crash with its input; the replay test
// reports it as a failure of the input being replayed instead.
using FailureHandler = void (*)(std::string_view what);

inline FailureHandler& CurrentHandler() {
  static FailureHandler handler = [](std::string_view what) {
    std::fprintf(stderr, "fuzz: property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  };
  return handler;
}

inline void SetFailureHandler(FailureHandler handler) { CurrentHandler() = handler; }

inline void Check(bool ok, std::string_view what) {
  if (!ok) CurrentHandler()(what);
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Equal document values of the same kinds: a float equals a float of the
// same value and sign (-0.0 is not 0.0), a NaN equals a NaN.
inline bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.IsFloat()) {
    const double x = a.AsFloat(), y = b.AsFloat();
    return (x == y && std::signbit(x) == std::signbit(y)) || (std::isnan(x) && std::isnan(y));
  }
  if (a.IsArray()) {
    if (a.AsArray().size() != b.AsArray().size()) return false;
    for (size_t i = 0; i < a.AsArray().size(); ++i)
      if (!SameValue(a.AsArray()[i], b.AsArray()[i])) return false;
    return true;
  }
  if (a.IsObject()) {
    if (a.AsObject().size() != b.AsObject().size()) return false;
    for (size_t i = 0; i < a.AsObject().size(); ++i) {
      if (a.AsObject()[i].first != b.AsObject()[i].first) return false;
      if (!SameValue(a.AsObject()[i].second, b.AsObject()[i].second)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace morvath::fuzz
