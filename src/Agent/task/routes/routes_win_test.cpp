// The route task with the real command runner against recording stand-ins
// of route.exe and w32tm.exe (tests/tool_standins): the argument lists as the
// tools receive them through a real command line, their output captured on
// failure, and the time resync started without being waited for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "Agent/task/routes/routes.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "TestSupport/fake_util.h"

// After the fakes: <windows.h> renames StartService, which the service fake declares.
#include <windows.h>

#include "TestSupport/standin_win.h"

namespace morvath::agent::task::routes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::LogKind;

class RoutesOnWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.emplace();
    paths_.emplace([](morvath::common::config::PathValues& p) {
      p.RouteExe = morvath::testing::TestDoubleWinPath(MORVATH_ROUTE_STANDIN);
      p.W32tmExe = morvath::testing::TestDoubleWinPath(MORVATH_W32TM_STANDIN);
    });

    morvath::sys::wmi::MSFT_NetAdapter nic;
    nic.Name = "Ethernet";
    nic.InterfaceIndex = 12;
    nic.PnPDeviceID = "PCI\\VEN_1AF4&DEV_1041\\0";
    f_.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::MSFT_NetAdapter>{nic}, morvath::sys::wmi::kStandardCimv2Namespace);
    f_.wmi->Backend().SetRows("Win32_NetworkAdapterConfiguration",
                              {Value::MakeObject({{"IPConnectionMetric", Value::Uint(15)}})});
    f_.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
  }
  void TearDown() override {
    paths_.reset();
    EXPECT_TRUE(files_.RemoveAll(standin_->Dir()));
    standin_.reset();
  }

  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(files_.WriteFile(standin_->Path(name), text, 0644));
  }
  // The recorded runs, each as its argument list.
  std::vector<std::vector<std::string>> Calls(const std::string& tool) { return standin_->Calls(tool); }

  morvath::common::fs::StandardFile files_;
  std::optional<morvath::common::config::ScopedPaths> paths_;
  std::optional<morvath::testing::StandinFolder> standin_;
  testing::FakeUtil f_;
};

TEST_F(RoutesOnWineTest, ToolsGetEachArgumentAndFailuresCarryTheirOutput) {
  // The first DELETE fails as route.exe does, on standard output with exit
  // code 1; an ADD exits 0 but complains on standard error.
  Write("route.rules",
        "1\tout\tDELETE 169.254.169.254/32\n"
        "0\terr\t-p ADD fdd0:2264:dde8::249/128\n");

  Routes task(true);
  auto st = task.Execute(f_.util, TaskStatus::Pending, Stage::Network);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Encountered an error while deleting or adding routes.");

  const std::vector<std::string> v4 = {"169.254.169.254/32", "169.254.169.249/32", "169.254.169.123/32",
                                       "169.254.169.253/32"};
  const std::vector<std::string> v6 = {"fdd0:2264:dde8::254/128", "fdd0:2264:dde8::249/128", "fdd0:2264:dde8::123/128",
                                       "fdd0:2264:dde8::253/128"};
  std::vector<std::vector<std::string>> expected;
  for (const auto* list : {&v4, &v6})
    for (const auto& d : *list) expected.push_back({"DELETE", d});
  for (const auto& d : v4) expected.push_back({"-p", "ADD", d, "0.0.0.0", "METRIC", "15", "IF", "12"});
  for (const auto& d : v6) expected.push_back({"-p", "ADD", d, "::", "METRIC", "15", "IF", "12"});
  EXPECT_EQ(Calls("route"), expected);

  EXPECT_THAT(f_.logger->Messages(LogKind::kError),
              ElementsAre("Error deleting route for destination `169.254.169.254/32`: Failed to delete route for "
                          "destination '169.254.169.254/32': exit status 1\nStdout from route.exe: The route "
                          "deletion failed: Element not found.\r\n",
                          "Failed to add network route with destination 'fdd0:2264:dde8::249': Failed to add route "
                          "for destination 'fdd0:2264:dde8::249/128'.\nStderr from route.exe: The route addition "
                          "failed: The object already exists.\r\n"));

  // The resync runs on its own; its record appears when it has run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Calls("w32tm").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(Calls("w32tm"), ElementsAre(ElementsAre("/resync", "/rediscover")));
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "Finished adding routes."));
}

// Every route replaced, and a time tool that is not there: still success.
TEST_F(RoutesOnWineTest, MissingTimeToolIsOnlyAWarning) {
  morvath::common::config::ScopedPaths noTimeTool(
      [&](morvath::common::config::PathValues& p) { p.W32tmExe = standin_->Path("no-such-w32tm.exe"); });
  Routes task;
  auto st = task.Execute(f_.util, TaskStatus::Pending, Stage::Network);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, TaskStatus::Success);
  auto calls = Calls("route");
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_THAT(calls[8], ElementsAre("ADD", "169.254.169.254/32", "0.0.0.0", "METRIC", "15", "IF", "12"));
  EXPECT_EQ(f_.logger->Count(LogKind::kError), 0u) << f_.logger->Dump();
  auto warnings = f_.logger->Messages(LogKind::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("Error resyncing w32tm: "));
  EXPECT_THAT(warnings[0], HasSubstr("no-such-w32tm.exe"));
}

}  // namespace
}  // namespace morvath::agent::task::routes
