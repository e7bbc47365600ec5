/*
 * Writes bench log lines from a start time or heap reading taken earlier. Elapsed seconds are read
 * through the record's Clock, and memory growth is the difference of two HeapAllocatedBytes
 * readings. FunctionBench takes both readings when it is constructed and writes both lines from
 * its destructor, so a wait is measured on every way out of its scope.
 */
#include "Agent/stage/bench.h"

#include <chrono>

#include "Types/logger.h"

namespace morvath::agent::stage {
namespace {

// Fractional seconds, so 1500 ms since start gives 1.5.
double SecondsSince(TimePoint start, morvath::dependencies::util::Util& util) {
  return std::chrono::duration<double>(util.Clock->Now() - start).count();
}

// Decimal kilobytes, and negative when less is allocated now than at the start: 2,000,000 bytes
// less gives -2000.
double KilobytesSince(int64_t heapAtStart) {
  return static_cast<double>(HeapAllocatedBytes() - heapAtStart) / 1000.0;
}

}  // namespace

void BenchmarkTask(TimePoint start, const std::string& name, morvath::dependencies::util::Util& util) {
  util.Logger->Benchf("Task: %v: %vs", name, SecondsSince(start, util));
}

void BenchmarkMemory(int64_t heapAtStart, const std::string& name, morvath::dependencies::util::Util& util) {
  util.Logger->Benchf("Task memory: %v: %vKB", name, KilobytesSince(heapAtStart));
}

void BenchmarkFunction(TimePoint start, std::string_view name, morvath::dependencies::util::Util& util) {
  util.Logger->Benchf("Function: %v: %vs", name, SecondsSince(start, util));
}

void BenchmarkMemoryFunction(int64_t heapAtStart, std::string_view name, morvath::dependencies::util::Util& util) {
  util.Logger->Benchf("Function memory: %v: %vKB", name, KilobytesSince(heapAtStart));
}

// Both readings are taken in the initializer list, so the bench covers everything after
// construction. name_ is a view, so the caller's string must outlive the object; string literals
// do.
FunctionBench::FunctionBench(std::string_view name, morvath::dependencies::util::Util& util)
    : name_(name), util_(util), start_(util.Clock->Now()), heapAtStart_(HeapAllocatedBytes()) {}

// The memory line goes first and the time line second, the order ExpectBench checks.
FunctionBench::~FunctionBench() {
  BenchmarkMemoryFunction(heapAtStart_, name_, util_);
  BenchmarkFunction(start_, name_, util_);
}

}  // namespace morvath::agent::stage
