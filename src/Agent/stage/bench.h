// The bench lines ("bench.log"): how long the boot waits and the tasks took,
// and how much the process's allocated memory grew meanwhile. Seconds are read
// through the record's Clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Dependencies/util/util.h"
#include "Types/clock.h"

namespace morvath::agent::stage {

// The bytes the process has allocated now (its private commit on Windows).
// Only differences of two readings mean anything.
int64_t HeapAllocatedBytes();

// "Task: <id>: <seconds>s", the seconds since `start`.
void BenchmarkTask(TimePoint start, const std::string& name, morvath::dependencies::util::Util& util);
// "Task memory: <id>: <kilobytes>KB", the growth since `heapAtStart` / 1000.
void BenchmarkMemory(int64_t heapAtStart, const std::string& name, morvath::dependencies::util::Util& util);
// The same two lines for one of the boot waits ("Function: ..." and
// "Function memory: ...").
void BenchmarkFunction(TimePoint start, std::string_view name, morvath::dependencies::util::Util& util);
void BenchmarkMemoryFunction(int64_t heapAtStart, std::string_view name, morvath::dependencies::util::Util& util);

// Times a boot wait from its construction to the end of its scope, on every
// way out: the memory line first, then the time line.
class FunctionBench {
 public:
  FunctionBench(std::string_view name, morvath::dependencies::util::Util& util);
  ~FunctionBench();
  FunctionBench(const FunctionBench&) = delete;
  FunctionBench& operator=(const FunctionBench&) = delete;

 private:
  std::string_view name_;
  morvath::dependencies::util::Util& util_;
  TimePoint start_;
  int64_t heapAtStart_;
};

}  // namespace morvath::agent::stage
