/*
 * Panic and Exit with swappable hooks, held in function-local statics behind one mutex. Each stop
 * copies its hook under the lock and calls it outside the lock, so a hook may itself swap hooks
 * without deadlocking. A hook that returns leads to abort. Without a hook, the standard streams
 * are flushed and _Exit ends the process, skipping atexit handlers and static destructors.
 */
#include "Common/process/stop.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace morvath::common::process {
namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
PanicHook& PanicSlot() {
  static PanicHook h;
  return h;
}
ExitHook& ExitSlot() {
  static ExitHook h;
  return h;
}

[[noreturn]] void EndNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

void Panic(const std::string& message) {
  PanicHook hook;
  {
    std::lock_guard lock(HookMutex());
    hook = PanicSlot();
  }
  if (hook) {
    hook(message);
    std::abort();
  }
  std::fprintf(stderr, "panic: %s\n", message.c_str());
  EndNow(2);
}

void Exit(int code) {
  ExitHook hook;
  {
    std::lock_guard lock(HookMutex());
    hook = ExitSlot();
  }
  if (hook) {
    hook(code);
    std::abort();
  }
  EndNow(code);
}

PanicHook SetPanicHook(PanicHook hook) {
  std::lock_guard lock(HookMutex());
  return std::exchange(PanicSlot(), std::move(hook));
}

ExitHook SetExitHook(ExitHook hook) {
  std::lock_guard lock(HookMutex());
  return std::exchange(ExitSlot(), std::move(hook));
}

ScopedThrowingStopHooks::ScopedThrowingStopHooks()
    : panic_([](const std::string& m) { throw ProcessStopped{2, m, true}; }),
      exit_([](int code) { throw ProcessStopped{code, {}, false}; }) {}

}  // namespace morvath::common::process
