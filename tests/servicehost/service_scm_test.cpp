// MorvathService.exe under Wine's real Service Control Manager, with a
// stand-in agent at the agent's fixed path (C:\Program Files\Talvern\Morvath).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/win/unique_any_win.h"
#include "TestSupport/standin_win.h"

namespace {

using morvath::common::win::UniqueHandle;

using morvath::common::win::UniqueScHandle;

// Used both as the service name and as its display name.
constexpr wchar_t kServiceName[] = L"Talvern Morvath";
const std::wstring kAgentDir = LR"(C:\Program Files\Talvern\Morvath)";
const std::wstring kAgentExe = kAgentDir + LR"(\Morvath.exe)";
const std::wstring kControlFile = kAgentDir + LR"(\standin-control.txt)";
const std::wstring kRecordFile = kAgentDir + LR"(\standin-record.txt)";
const std::wstring kReleaseFile = kAgentDir + LR"(\standin-release)";

// CTest hands over Linux paths; Wine shows them on drive Z:.
std::wstring WindowsPathFromEnv(const char* name) {
  return morvath::common::win::Wide(morvath::testing::TestDoubleWinPathFromEnv(name));
}

// Polls `done` every 50 ms for at most `limit`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // done() is checked before the deadline, so a condition that already holds returns true even
  // with a zero limit. Once the deadline passes it returns false without checking again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> ReadLines(const std::wstring& path) {
  std::vector<std::string> lines;
  std::ifstream in(morvath::common::win::Narrow(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string ReadText(const std::wstring& path) {
  std::string text;
  for (const std::string& l : ReadLines(path)) text += l + "\n";
  return text;
}

bool HasLine(const std::wstring& path, const std::string& line) {
  for (const std::string& l : ReadLines(path)) {
    if (l == line) return true;
  }
  return false;
}

// Takes the first pid= line. It gives 0 when there is no record, which ReleaseStandin treats as
// nothing to wait for.
DWORD RecordedPid() {
  for (const std::string& l : ReadLines(kRecordFile)) {
    if (l.rfind("pid=", 0) == 0) return static_cast<DWORD>(std::stoul(l.substr(4)));
  }
  return 0;
}

// Truncates the file, so writing "" creates the release file empty.
void WriteText(const std::wstring& path, const std::string& text) {
  std::ofstream out(morvath::common::win::Narrow(path), std::ios::binary | std::ios::trunc);
  out << text;
}

// A process that cannot be opened counts as ended. A zero limit checks once without waiting. The
// exit code is filled only when the process has ended within the limit.
bool ProcessEnded(DWORD pid, std::chrono::milliseconds limit, DWORD* exitCode = nullptr) {
  UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return true;  // already gone
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return false;
  if (exitCode != nullptr) ::GetExitCodeProcess(process.get(), exitCode);
  return true;
}

// A failed query sets state 0, which matches no service state, so WaitForState keeps polling until
// its limit.
SERVICE_STATUS_PROCESS Query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s), &needed)) {
    s.dwCurrentState = 0;
  }
  return s;
}

bool WaitForState(SC_HANDLE service, DWORD state, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Query(service).dwCurrentState == state; }, limit);
}

// Stops and deletes the service if it is there (a crashed run may have left it).
void RemoveService(SC_HANDLE manager) {
  // Stop and delete failures are ignored; waiting first lets the deletion take effect on a stopped
  // service.
  UniqueScHandle service(::OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS));
  if (!service) return;
  SERVICE_STATUS status{};
  ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  WaitForState(service.get(), SERVICE_STOPPED, std::chrono::seconds(30));
  ::DeleteService(service.get());
}

// Lets a held stand-in go (also one that a crashed run left behind) and waits
// for it, so that its program file can be replaced or removed.
void ReleaseStandin() {
  WriteText(kReleaseFile, "");
  if (const DWORD pid = RecordedPid()) ProcessEnded(pid, std::chrono::seconds(30));
}

void RemoveAgentFiles() {
  // Each file may be absent; failures are ignored.
  for (const std::wstring& f : {kAgentExe, kControlFile, kRecordFile, kReleaseFile}) ::DeleteFileW(f.c_str());
}

class ServiceScmTest : public ::testing::Test {
 protected:
  // The two program paths are read once for the whole suite.
  static void SetUpTestSuite() {
    serviceExe_ = WindowsPathFromEnv("MORVATH_SERVICE_EXE");
    standin_ = WindowsPathFromEnv("MORVATH_AGENT_STANDIN");
  }

  void SetUp() override {
    ASSERT_FALSE(serviceExe_.empty()) << "MORVATH_SERVICE_EXE is not set (run through ctest)";
    ASSERT_FALSE(standin_.empty()) << "MORVATH_AGENT_STANDIN is not set (run through ctest)";
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << "OpenSCManager: " << ::GetLastError();
    RemoveService(manager_.get());
    ReleaseStandin();

    ::CreateDirectoryW(LR"(C:\Program Files\Talvern)", nullptr);
    ::CreateDirectoryW(kAgentDir.c_str(), nullptr);
    RemoveAgentFiles();
    ASSERT_TRUE(::CopyFileW(standin_.c_str(), kAgentExe.c_str(), FALSE)) << "CopyFile: " << ::GetLastError();

    // Quoted because the path may contain spaces.
    const std::wstring binaryPath = L"\"" + serviceExe_ + L"\"";
    // Demand start, own process, so each test decides when the service starts.
    service_.reset(::CreateServiceW(manager_.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service_) << "CreateService: " << ::GetLastError();
  }

  void TearDown() override {
    ReleaseStandin();
    service_.reset();
    if (manager_) RemoveService(manager_.get());
    RemoveAgentFiles();
    ::RemoveDirectoryW(kAgentDir.c_str());
    ::RemoveDirectoryW(LR"(C:\Program Files\Talvern)");
  }

  // Starts the service with a held stand-in and waits until the agent runs.
  // Gives the service process's id.
  DWORD StartWithHeldAgent(int agentExitCode) {
    WriteText(kControlFile, "hold=1\nexit=" + std::to_string(agentExitCode) + "\n");
    EXPECT_TRUE(::StartServiceW(service_.get(), 0, nullptr)) << "StartService: " << ::GetLastError();
    // "started" is written after the stream results, so when it appears the record is complete up
    // to the hold.
    EXPECT_TRUE(WaitUntil([] { return HasLine(kRecordFile, "started"); }, std::chrono::seconds(60)))
        << "the agent was not started";
    const SERVICE_STATUS_PROCESS s = Query(service_.get());
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // The service must accept only stop and shutdown.
    EXPECT_EQ(s.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_NE(s.dwProcessId, 0u);
    return s.dwProcessId;
  }

  static inline std::wstring serviceExe_;
  static inline std::wstring standin_;
  UniqueScHandle manager_;
  UniqueScHandle service_;
};

TEST_F(ServiceScmTest, RunsTheAgentAndStopsWhenItExits) {
  // Exit code 7 checks that the agent's failure does not become the service's.
  const DWORD servicePid = StartWithHeldAgent(7);

  // The agent is started by its fixed path with the one argument "run".
  EXPECT_TRUE(HasLine(kRecordFile, "argc=2"));
  EXPECT_TRUE(HasLine(kRecordFile, "arg=run"));
  // A service has no standard streams; the agent gets ones that take its
  // writes, never handles that refuse them.
  for (const char* line : {"stdout=written", "stderr=written"}) {
    EXPECT_TRUE(HasLine(kRecordFile, line)) << line << " missing from:\n" << ReadText(kRecordFile);
  }

  // Releasing the agent lets it exit, and the service must then stop by itself.
  WriteText(kReleaseFile, "");
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED, std::chrono::seconds(60)));
  EXPECT_TRUE(HasLine(kRecordFile, "finished"));

  // Whatever the agent's exit code, the service ends cleanly.
  const SERVICE_STATUS_PROCESS s = Query(service_.get());
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  // 1234 is a value no success leaves behind, so an unfilled exit code fails the check.
  DWORD exitCode = 1234;
  ASSERT_TRUE(ProcessEnded(servicePid, std::chrono::seconds(30), &exitCode));
  EXPECT_EQ(exitCode, 0u);
}

TEST_F(ServiceScmTest, StopDuringTheAgentLeavesTheAgentRunning) {
  const DWORD servicePid = StartWithHeldAgent(0);
  // The agent's pid comes from its own record, not from the service.
  const DWORD agentPid = RecordedPid();
  ASSERT_NE(agentPid, 0u);

  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED, std::chrono::seconds(60)));
  DWORD exitCode = 1234;
  ASSERT_TRUE(ProcessEnded(servicePid, std::chrono::seconds(30), &exitCode));
  EXPECT_EQ(exitCode, 0u);

  // The service ended while the agent was still held: nobody stopped it.
  EXPECT_FALSE(ProcessEnded(agentPid, std::chrono::milliseconds(0)));
  EXPECT_FALSE(HasLine(kRecordFile, "finished"));

  WriteText(kReleaseFile, "");
  // Released, the orphaned agent finishes normally and writes its last line.
  EXPECT_TRUE(ProcessEnded(agentPid, std::chrono::seconds(60)));
  EXPECT_TRUE(HasLine(kRecordFile, "finished"));
}

// Started as an ordinary process, the service program must exit 0 without starting the agent;
// SetUp deleted the old record, so its absence shows the agent never ran.
TEST_F(ServiceScmTest, OutsideTheServiceManagerItEndsWithoutRunningTheAgent) {
  WriteText(kControlFile, "exit=0\n");
  std::wstring cmdLine = L"\"" + serviceExe_ + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(serviceExe_.c_str(), cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi))
      << ::GetLastError();
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD exitCode = 1234;
  ::GetExitCodeProcess(process.get(), &exitCode);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(::GetFileAttributesW(kRecordFile.c_str()), INVALID_FILE_ATTRIBUTES) << "the agent ran";
}

}  // namespace
