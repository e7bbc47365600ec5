#include <windows.h>

#include <psapi.h>

#include "Agent/stage/bench.h"

namespace morvath::agent::stage {

// The process's commit charge (private bytes): every heap the process and its
// C runtime allocate from is part of it, and reading it costs one call.
int64_t HeapAllocatedBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<int64_t>(counters.PagefileUsage);
}

}  // namespace morvath::agent::stage
