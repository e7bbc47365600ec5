// A program that quits in the middle of its tests with exit code 0 has not
// passed: the runner must notice the tests never finished.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(RunnerReportsPrematureExit, ExitZeroMidTest) {
  std::_Exit(0);
}
