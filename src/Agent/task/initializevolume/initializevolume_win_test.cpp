// The parts of "initializeVolume" that Wine runs for real: format.com's run
// (a recording stand-in) with standard input on the null device, and the
// pause and resume of a service against Wine's service manager, with a
// throw-away service of our own in place of ShellHWDetection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Agent/task/initializevolume/initializevolume.h"
#include "Common/config/paths.h"
#include "Common/runner/real_runner.h"
#include "Sys/svcmgr/svcmgr.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/standin_win.h"

// After the fakes: <windows.h> renames StartService, which the service fake declares.
#include <windows.h>

#include "Common/win/unique_any_win.h"

namespace morvath::agent::task::initializevolume {
namespace {

using ::testing::ElementsAre;
namespace svc = morvath::sys::svcmgr;

TEST(InitializeVolumeOnWineTest, FormatGetsItsArgumentsAndTheNullDevice) {
  morvath::testing::StandinFolder standins;
  morvath::common::config::ScopedPaths scopedPaths([&](morvath::common::config::PathValues& p) {
    p.FormatCom = morvath::testing::TestDoubleWinPath(MORVATH_FORMAT_STANDIN);
  });
  morvath::testing::FakeUtil f;
  f.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
  auto run = FormatVolume(f.util, "E");
  ASSERT_FALSE(run.Err) << run.Err->Message();
  EXPECT_THAT(standins.Calls("format"), ElementsAre(ElementsAre("E:", "/fs:NTFS", "/q", "/y")));
  // Nothing to read and never a console: the run cannot wait for an answer.
  EXPECT_EQ(standins.Record("format", "stdin"), "\n--\n");
}

TEST(InitializeVolumeOnWineTest, ServicePauseAndResumeWithTheRealServiceManager) {
  const char* exe = MORVATH_HWDETECT_SERVICE;
  const std::wstring binary = L"\"" + morvath::common::win::Wide(morvath::testing::TestDoubleWinPath(exe)) + L"\"";
  const std::string name = "MorvathHwDetect-" + std::to_string(::GetCurrentProcessId());
  morvath::common::win::UniqueScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager);
  morvath::common::win::UniqueScHandle service(
      ::CreateServiceW(manager.get(), morvath::common::win::Wide(name).c_str(), nullptr, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr,
                       nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(service) << ::GetLastError();

  morvath::testing::FakeUtil f;
  f.util.Svc = std::make_shared<svc::StandardProvider>();
  const auto state = [&] { return f.util.Svc->GetServiceStatus(name).Current; };
  const auto waitFor = [&](svc::State want) {
    for (int i = 0; i < 100 && state() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return state();
  };

  // Stopped at the start: left alone both ways.
  EXPECT_TRUE(StopService(name, svc::Stopped, f.util));
  EXPECT_TRUE(ResumeService(name, svc::Stopped, f.util));
  EXPECT_EQ(state(), svc::Stopped);

  ASSERT_TRUE(f.util.Svc->StartService(name));
  ASSERT_EQ(waitFor(svc::Running), svc::Running);
  auto stopped = StopService(name, svc::Running, f.util);
  EXPECT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(state(), svc::Stopped);
  auto resumed = ResumeService(name, svc::Running, f.util);
  EXPECT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(waitFor(svc::Running), svc::Running);

  // Clean up: stop it again and delete it.
  (void)StopService(name, svc::Running, f.util);  // the deletion below is what matters
  waitFor(svc::Stopped);
  ::DeleteService(service.get());
}

}  // namespace
}  // namespace morvath::agent::task::initializevolume
