// "startSormid" against Wine's real Service Control Manager. The service has
// the task's fixed name; a test that finds one of that name already there
// leaves it alone and stops.
// The fakes first: <windows.h> renames StartService, which they declare.
#include "Agent/task/startsormid/startsormid.h"
#include "Sys/svcmgr/svcmgr.h"
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Common/win/unique_any_win.h"
#include "scm_test_support.h"

namespace morvath::agent::task::startsormid {
namespace {

using ::testing::StartsWith;
using morvath::common::win::UniqueScHandle;
using morvath::types::LogKind;
namespace svcmgr = morvath::sys::svcmgr;

// The name the task itself uses. The test creates its own service under this name only after SetUp
// has found none there, so an installed service of this name is never changed or deleted.
const std::wstring kWideName = L"TalvernSormidAgent";

using morvath::testing::scm::EndServiceProcess;
using morvath::testing::scm::QueryRaw;
using morvath::testing::scm::WindowsPathFromEnv;

// Each test runs in this order: SetUp, then Create when the test needs an installed service, then
// Execute, then TearDown. TearDown removes only what service_ holds, so it removes only the
// service this test created.
class StartSormidScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = WindowsPathFromEnv("MORVATH_TEST_SERVICE_EXE");
    ASSERT_FALSE(exe_.empty()) << "MORVATH_TEST_SERVICE_EXE is not set (run through ctest)";
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << ::GetLastError();
    // Opening with query rights alone is enough to learn whether the service exists. If it does,
    // the ASSERT ends SetUp while service_ is still empty, so TearDown returns at once and the
    // existing service is left untouched.
    UniqueScHandle existing(::OpenServiceW(manager_.get(), kWideName.c_str(), SERVICE_QUERY_STATUS));
    ASSERT_FALSE(existing) << "a service named TalvernSormidAgent exists already; not touching it";
    // Only the service provider is replaced. The task's calls reach the system's service manager,
    // while the clock and logger stay those of FakeUtil unless a test swaps them.
    f_.util.Svc = std::make_shared<svcmgr::StandardProvider>();
  }

  void TearDown() override {
    if (!service_) return;
    const SERVICE_STATUS_PROCESS s = QueryRaw(service_.get());
    // A process is only there for a started service. The stop control alone does not end a
    // --start=hang service, because it accepts controls only while Running. EndServiceProcess then
    // terminates it after 3 s, but only if the process still runs exe_.
    if (s.dwCurrentState != SERVICE_STOPPED && s.dwProcessId != 0) {
      SERVICE_STATUS ignored{};
      ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &ignored);
      EndServiceProcess(s.dwProcessId, exe_, 3000);
      // Polls up to 5 s in 50 ms steps so that the service has stopped before DeleteService is
      // called on it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (QueryRaw(service_.get()).dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::DeleteService(service_.get());
    service_.reset();
  }

  // Manual start, as an image ships the service before the task runs.
  void Create(const wchar_t* startMode) {
    const std::wstring binary = L"\"" + exe_ + L"\" --start=" + startMode;
    // It is created for demand start, so the SERVICE_AUTO_START that the tests check afterwards
    // can only have come from the task.
    service_.reset(::CreateServiceW(manager_.get(), kWideName.c_str(), L"Talvern Sormid Agent", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service_) << "CreateService: " << ::GetLastError();
  }

  // Returns 0 when the query fails, for example when the 8192-byte buffer is too small. The tests
  // never expect 0 as a start type.
  DWORD StartType() {
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (!::QueryServiceConfigW(service_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                               static_cast<DWORD>(buf.size()), &needed))
      return 0;
    return reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data())->dwStartType;
  }

  // Each call runs a fresh task from Pending in the PostReady stage. Only the real service and
  // f_'s logger and clock carry state from one call to the next.
  Result<morvath::agent::TaskStatus> Execute() {
    StartSormid task;
    return task.Execute(f_.util, morvath::agent::TaskStatus::Pending, morvath::agent::Stage::PostReady);
  }

  std::wstring exe_;
  UniqueScHandle manager_;
  UniqueScHandle service_;
  morvath::testing::FakeUtil f_;
};

TEST_F(StartSormidScmTest, StartsTheServiceAndSeesItRunning) {
  Create(L"quick");
  // Real time: the service needs a moment to report Running.
  f_.util.Clock = std::make_shared<RealClock>();
  auto status = Execute();
  ASSERT_TRUE(status) << status.error().Message() << "\n" << f_.logger->Dump();
  EXPECT_EQ(*status, morvath::agent::TaskStatus::Success);
  EXPECT_EQ(StartType(), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(QueryRaw(service_.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "TalvernSormidAgent is running now."));

  // Run again with the service running: the refused start counts.
  auto again = Execute();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "TalvernSormidAgent service already running."));
}

TEST_F(StartSormidScmTest, NeverRunningWithinTheLimit) {
  Create(L"hang");
  auto status = Execute();  // on the fake clock: the 30 s pass at once
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Failed to start TalvernSormidAgent.");
  // The task slept 15 times on the fake clock before it gave up on the 30 s limit, and it logged
  // no warning while waiting.
  EXPECT_EQ(f_.clock->Sleeps().size(), 15u);
  EXPECT_EQ(f_.logger->Count(LogKind::kWarn), 0u) << f_.logger->Dump();
  // The hanging service is left StartPending, and TearDown ends its process. The start-type change
  // made before the failed start stays in place.
  EXPECT_EQ(QueryRaw(service_.get()).dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(StartType(), static_cast<DWORD>(SERVICE_AUTO_START));
}

TEST_F(StartSormidScmTest, AServiceThatCannotBeOpened) {
  // Not installed: the start-type change is refused and nothing is started.
  auto status = Execute();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), StartsWith("Failed to update Sormid startup type: "));
  // The error keeps the system's code as well as the task's own text.
  EXPECT_TRUE(status.error().HasCode(ERROR_SERVICE_DOES_NOT_EXIST)) << status.error().Message();
  // The task failed before it reached any wait.
  EXPECT_TRUE(f_.clock->Sleeps().empty());
}

}  // namespace
}  // namespace morvath::agent::task::startsormid
