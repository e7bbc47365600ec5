#include <windows.h>

#include <cstdio>

#include "Agent/agent/agent.h"
#include "Dependencies/util/util.h"
#include "Types/logger.h"

namespace morvath::agent::agent {
namespace {

// The record of the run in progress; the filter reads it only after a fault.
Util* g_util = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;

LONG WINAPI HardwareFaultFilter(EXCEPTION_POINTERS* info) {
  // The process is damaged: one line, formatted without the heap, and out.
  char line[160];
  const auto* rec = info ? info->ExceptionRecord : nullptr;
  std::snprintf(line, sizeof line, "Fatal error from agent: exception 0x%08lX at address %p",
                rec ? static_cast<unsigned long>(rec->ExceptionCode) : 0UL, rec ? rec->ExceptionAddress : nullptr);
  if (g_util && g_util->Logger) g_util->Logger->Error(line);
  ::TerminateProcess(::GetCurrentProcess(), 2);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallHardwareFaultFilter(Util& util) {
  g_util = &util;
  g_previous = ::SetUnhandledExceptionFilter(HardwareFaultFilter);
}

void RemoveHardwareFaultFilter() {
  ::SetUnhandledExceptionFilter(g_previous);
  g_previous = nullptr;
  g_util = nullptr;
}

}  // namespace morvath::agent::agent
