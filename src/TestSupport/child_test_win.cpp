#include "TestSupport/child_test_win.h"

#include <windows.h>

#include <list>
#include <optional>

#include "Types/format.h"
#include "Common/process/env.h"
#include "Common/win/unique_any_win.h"

namespace morvath::testing {

Result<unsigned long> RunTestInChild(const std::string& filter, const ChildTestOptions& options) {
  wchar_t self[MAX_PATH + 1];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH + 1) == 0) return Fail(Error("cannot name this program"));
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + morvath::common::win::Wide(filter) +
                     L" --gtest_also_run_disabled_tests";
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  {
    // The child must not take part in this program's premature-exit check.
    std::list<morvath::common::process::ScopedEnvVar> vars;
    vars.emplace_back("TEST_PREMATURE_EXIT_FILE", std::nullopt);
    for (const auto& [name, value] : options.env) vars.emplace_back(name, value);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (options.noStdHandles) si.dwFlags = STARTF_USESTDHANDLES;
    started = ::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  }
  if (!started) return Fail(Errorf("CreateProcess failed: %d", static_cast<int64_t>(::GetLastError())));
  morvath::common::win::UniqueHandle proc(pi.hProcess), thread(pi.hThread);
  if (::WaitForSingleObject(proc.get(), 60000) != WAIT_OBJECT_0) return Fail(Error("the child did not end"));
  DWORD code = 0;
  if (!::GetExitCodeProcess(proc.get(), &code)) return Fail(Error("no exit code"));
  return static_cast<unsigned long>(code);
}

}  // namespace morvath::testing
