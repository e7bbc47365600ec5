/*
 * Runs code with process stops turned into ProcessStopped exceptions, and returns the exit code,
 * if any, together with the captured output.
 */
#include "TestSupport/stop_outcome.h"

#include <gtest/gtest.h>

#include <iostream>

#include "Common/process/stop.h"

namespace morvath::testing {

StopOutcome RunCapturingStop(const std::function<void()>& code) {
  morvath::common::process::ScopedThrowingStopHooks hooks;
  StopOutcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    code();
  } catch (const morvath::common::process::ProcessStopped& stop) {
    o.exitCode = stop.code;
  }
  // Flushing first makes buffered writes reach the captured streams before they are read.
  std::cout << std::flush;
  std::cerr << std::flush;
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

}  // namespace morvath::testing
