/*
 * Tests for `run-task add-routes` on a fake machine with one network adapter. SetUpMachine
 * provides the adapter and its IP configuration through the fake WMI backend. RunCommand builds
 * and executes the command with stop hooks that throw, turning an Exit into a returned code. The
 * cases check the route commands issued for each persistence setting, the error line and exit code
 * on failure, and the command texts.
 */
#include "Agent/cli/runtask/addroutes/addroutes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::cli::runtask::addroutes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::LogKind;

// The primary adapter (interface index 7) with route metric 15.
void SetUpMachine(testing::FakeUtil& f) {
  morvath::sys::wmi::MSFT_NetAdapter nic;
  nic.Name = "Ethernet";
  nic.InterfaceIndex = 7;
  nic.PnPDeviceID = "PCI\\VEN_1D0F&DEV_EC20\\0";
  f.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::MSFT_NetAdapter>{nic},
                              morvath::sys::wmi::kStandardCimv2Namespace);
  f.wmi->Backend().SetRows("Win32_NetworkAdapterConfiguration",
                           {Value::MakeObject({{"DefaultIPGateway", Value::MakeArray({Value::String("10.0.0.1")})},
                                               {"IPAddress", Value::MakeArray({Value::String("10.0.0.5")})},
                                               {"IPConnectionMetric", Value::Int(15)}})});
}

// The run's exit code (nullopt: it returned, which ends the process with 0).
std::optional<int> RunCommand(testing::FakeUtil& f, std::vector<std::string> args) {
  // The hooks throw ProcessStopped instead of ending the test process, so the exit code can be
  // caught below.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  auto cmd = ConstructCommand(f.util);
  std::ostringstream out, err;
  try {
    // A framework-level failure, such as a refused flag, becomes a test failure carrying its error
    // text.
    if (!cmd->Execute(args, out, err)) ADD_FAILURE() << err.str();
  } catch (const morvath::common::process::ProcessStopped& stop) {
    return stop.code;
  }
  return std::nullopt;
}

TEST(AddRoutes, RunsTheRouteTaskWithThePersistenceOfTheFlag) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    testing::FakeUtil f;
    SetUpMachine(f);
    EXPECT_EQ(RunCommand(f, persistent ? std::vector<std::string>{"-p"} : std::vector<std::string>{}), std::nullopt);
    const auto runs = f.runner->CallsOf("Run");
    // On this machine the route task issues 16 route commands.
    ASSERT_EQ(runs.size(), 16u);
    // The command at index 8 is the first addition; its second argument is -p when persistent and
    // ADD otherwise.
    const auto& firstAdd = runs[8].Args;
    ASSERT_GE(firstAdd.size(), 2u);
    EXPECT_EQ(firstAdd[1], persistent ? "-p" : "ADD");
    EXPECT_THAT(runs[0].Args,
                ElementsAre(morvath::common::config::Paths().RouteExe, "DELETE", "169.254.169.254/32"));
    EXPECT_EQ(f.logger->Count(LogKind::kError), 0u) << f.logger->Dump();
    EXPECT_EQ(f.logger->InitializeCalls(), 0) << "add-routes logs to the standard streams only";
  }
}

TEST(AddRoutes, AFailureIsLoggedWithItsKindAndEndsWithExitCodeOne) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  for (const Case& c : {Case{{}, "Failed to add 'non-persistent' routes: "},
                        Case{{"--persistent"}, "Failed to add 'persistent' routes: "}}) {
    testing::FakeUtil f;
    SetUpMachine(f);
    testing::FakeRunner::Response refused;
    refused.Stderr = "The route addition failed: The object already exists.";
    // Every route command answers with this error text, so the task fails.
    f.runner->SetDefault(refused);
    EXPECT_EQ(RunCommand(f, c.args), 1);
    // The logged line is runCmd's kind-specific prefix followed by the task's own error.
    EXPECT_TRUE(f.logger->Contains(
        LogKind::kError, std::string(c.line) + "Encountered an error while deleting or adding routes."))
        << f.logger->Dump();
    // Exit was called exactly once, with 1.
    EXPECT_THAT(f.runner->Exits(), ElementsAre(1));
  }
  testing::FakeUtil noNic;  // nothing to route on: fails before any route is touched
  EXPECT_EQ(RunCommand(noNic, {}), 1);
  // No route command runs when there is no adapter.
  EXPECT_TRUE(noNic.runner->CallsOf("Run").empty());
  EXPECT_TRUE(noNic.logger->Contains(LogKind::kError, "Failed to add 'non-persistent' routes: ")) << noNic.logger->Dump();
}

TEST(AddRoutes, Texts) {
  testing::FakeUtil f;
  auto cmd = ConstructCommand(f.util);
  EXPECT_EQ(cmd->Name(), "add-routes");
  EXPECT_EQ(cmd->Short, "Add network routes");
  EXPECT_EQ(cmd->Long, "Add network routes.");
  // The usage line pairs the short and long flag names with the help text.
  EXPECT_THAT(cmd->UsageText(), HasSubstr("-p, --persistent   Add network routes as persistent routes"));
}

}  // namespace
}  // namespace morvath::agent::cli::runtask::addroutes
