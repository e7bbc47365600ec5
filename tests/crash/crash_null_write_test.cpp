// A crash after a thread has started: Wine can let such a program exit with
// code 0, so only the premature-exit file tells the runner it died.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(RunnerReportsCrash, NullWriteWhileAThreadRuns) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  volatile int* nowhere = nullptr;
  *nowhere = 42;
  stop = true;
  worker.join();
}
