// A process that saves "state.json" in a burst is killed again and again at
// random instants; after every kill the file holds one whole document that
// the agent reads back.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Agent/state/state.h"
#include "Common/fs/standard_file.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/json/standard_json.h"
#include "TestSupport/standin_win.h"

namespace morvath::agent::state {
namespace {

// CTest hands over Linux paths; Wine shows them on drive Z:.
std::wstring WindowsPathFromEnv(const char* name) {
  return morvath::common::win::Wide(morvath::testing::TestDoubleWinPathFromEnv(name));
}

struct Child {
  morvath::common::win::UniqueHandle process;
  morvath::common::win::UniqueHandle stdoutRead;
};

Child StartSaver(const std::wstring& exe, const std::string& statePath) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  EXPECT_TRUE(::CreatePipe(&readEnd, &writeEnd, &sa, 0));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  morvath::common::win::UniqueHandle read(readEnd), write(writeEnd);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write.get();
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = nullptr;
  std::wstring cmd = L"\"" + exe + L"\" \"" + morvath::common::win::Wide(statePath) + L"\"";
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcess failed: " << ::GetLastError();
    return {};
  }
  ::CloseHandle(pi.hThread);
  return Child{morvath::common::win::UniqueHandle(pi.hProcess), std::move(read)};
}

// Blocks until the saver has written its first document.
bool WaitReady(Child& child) {
  char buf[16];
  DWORD got = 0;
  return ::ReadFile(child.stdoutRead.get(), buf, sizeof buf, &got, nullptr) && got > 0;
}

TEST(StateFileKill, AlwaysWholeJson) {
  const std::wstring saver = WindowsPathFromEnv("MORVATH_STATE_SAVER");
  ASSERT_FALSE(saver.empty()) << "MORVATH_STATE_SAVER is not set (run through ctest)";
  const std::string dir =
      morvath::common::win::Narrow(std::filesystem::temp_directory_path().wstring()) + "\\morvath-kill-" + std::to_string(std::random_device{}());
  morvath::common::fs::StandardFile files;
  ASSERT_TRUE(files.MkdirAll(dir, 0700));
  const std::string path = dir + "\\state.json";
  StateFileBinding stateFile(path, std::make_shared<morvath::common::fs::StandardFile>());
  morvath::dependencies::json::StandardJson json;

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 40);
  int sawLong = 0, sawShort = 0;
  for (int kill = 0; kill < 25; ++kill) {
    Child child = StartSaver(saver, path);
    ASSERT_TRUE(child.process);
    ASSERT_TRUE(WaitReady(child)) << "the saver never wrote its first document";
    ::Sleep(static_cast<DWORD>(delay(rng)));
    ASSERT_TRUE(::TerminateProcess(child.process.get(), 9));
    ASSERT_EQ(::WaitForSingleObject(child.process.get(), 30000), WAIT_OBJECT_0);

    ASSERT_TRUE(stateFile.Release());
    auto state = stateFile.Read(json);
    ASSERT_TRUE(state) << "after kill " << kill << ": " << state.error().Message();
    ASSERT_EQ(state->State.size(), 6u);
    const size_t tasks = state->State[4].Tasks.size();
    (tasks == 0 ? sawShort : sawLong)++;
    auto bytes = files.ReadFile(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, Serialize(*state)) << "the file is exactly one document";
  }
  std::printf("documents found after the kills: %d short, %d long\n", sawShort, sawLong);
  // Both sizes were found: the kills landed in the middle of the burst, not
  // only before its first replace.
  EXPECT_GT(sawShort, 0);
  EXPECT_GT(sawLong, 0);
  EXPECT_TRUE(files.RemoveAll(dir));
}

}  // namespace
}  // namespace morvath::agent::state
