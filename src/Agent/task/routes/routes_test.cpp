/*
 * Checks the route task against fake WMI, runner and logger. SetUpMachine gives a single adapter
 * with interface index 7 and a chosen metric, Run executes a Routes task, and RouteArgs reads back
 * each route.exe run. ExpectedRouteArgs builds the sixteen command lines a run should produce,
 * deletes before adds, so most tests compare the whole sequence at once. The cases cover input
 * decoding, host masks, command order and arguments, persistence, metric clamping, failures at
 * single destinations, tools that cannot start, and missing WMI data that must leave every command
 * unrun.
 */
#include "Agent/task/routes/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::routes {
namespace {

using morvath::testing::FakeRunner;
using morvath::testing::FakeUtil;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using types::LogKind;

// Four IPv4 and four IPv6 destinations; each is deleted once and added once, so a full run makes
// twice this many route.exe runs.
constexpr int kDestinations = 8;

// The destinations as route.exe receives them: the address with its host prefix length.
const std::vector<std::string> kV4 = {"169.254.169.254/32", "169.254.169.249/32", "169.254.169.123/32",
                                      "169.254.169.253/32"};
const std::vector<std::string> kV6 = {"fdd0:2264:dde8::254/128", "fdd0:2264:dde8::249/128", "fdd0:2264:dde8::123/128",
                                      "fdd0:2264:dde8::253/128"};

std::string Route() { return morvath::common::config::Paths().RouteExe; }
std::string W32tm() { return morvath::common::config::Paths().W32tmExe; }

// Each list starts with the route tool path, as recorded arguments do. Deletes never carry -p and
// name only the destination. Adds append the family's unspecified gateway, the metric and the
// index, e.g. ADD fdd0:2264:dde8::254/128 :: METRIC 25 IF 7.
std::vector<std::vector<std::string>> ExpectedRouteArgs(bool persistent, const std::string& metric,
                                                        const std::string& index) {
  std::vector<std::vector<std::string>> out;
  for (const auto* list : {&kV4, &kV6})
    for (const auto& d : *list) out.push_back({Route(), "DELETE", d});
  for (const auto* list : {&kV4, &kV6}) {
    const std::string gateway = list == &kV4 ? "0.0.0.0" : "::";
    for (const auto& d : *list) {
      std::vector<std::string> a = {Route()};
      if (persistent) a.push_back("-p");
      a.insert(a.end(), {"ADD", d, gateway, "METRIC", metric, "IF", index});
      out.push_back(a);
    }
  }
  return out;
}

using morvath::testing::Answer;

// The primary adapter (interface index 7) with the given route metric.
void SetUpMachine(FakeUtil& f, Value metric) {
  morvath::sys::wmi::MSFT_NetAdapter nic;
  nic.Name = "Ethernet";
  nic.InterfaceIndex = 7;
  nic.PnPDeviceID = "PCI\\VEN_1AF4&DEV_1041\\0";
  // The single adapter supplies the index 7 that every ADD carries; the configuration row carries
  // the metric passed in, which Value() leaves absent.
  f.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::MSFT_NetAdapter>{nic}, morvath::sys::wmi::kStandardCimv2Namespace);
  f.wmi->Backend().SetRows("Win32_NetworkAdapterConfiguration",
                           {Value::MakeObject({{"DefaultIPGateway", Value::MakeArray({Value::String("10.0.0.1")})},
                                               {"IPAddress", Value::MakeArray({Value::String("10.0.0.5")})},
                                               {"IPConnectionMetric", std::move(metric)}})});
}

Result<TaskStatus> Run(FakeUtil& f, bool persistent = false) {
  Routes r(persistent);
  return r.Execute(f.util, TaskStatus::Pending, Stage::Network);
}

// Collects only Run calls; the w32tm resync is made with Start and stays out of this list.
std::vector<std::vector<std::string>> RouteArgs(const FakeUtil& f) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : f.runner->CallsOf("Run")) {
    EXPECT_EQ(c.Path, Route());
    out.push_back(c.Args);
  }
  return out;
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpMachine(f_, Value::Uint(25)); }

  // Answers for the sixteen route.exe runs in order (8 deletes, then 8 adds);
  // the w32tm start then gets the runner's default.
  void ScriptRoutes(const std::vector<std::pair<int, FakeRunner::Response>>& special) {
    // Slots not named in special keep a default Response. Index i is the i-th route.exe run: 0 to
    // 7 are the deletes (IPv4 then IPv6), and 8 to 15 are the adds in the same order.
    std::vector<FakeRunner::Response> all(2 * kDestinations);
    for (const auto& [i, r] : special) all[i] = r;
    for (auto& r : all) f_.runner->Enqueue(r);
  }

  Result<TaskStatus> Run(bool persistent = false) { return routes::Run(f_, persistent); }
  std::vector<std::vector<std::string>> RouteArgs() const { return routes::RouteArgs(f_); }

  FakeUtil f_;
};

// Empty and null inputs leave the flag at false, and an unknown key beside persistent is ignored.
// A non-boolean value fails with the wrapper text before the decoder's message.
TEST(RoutesInitTest, DecodesThePersistenceFlag) {
  FakeUtil f;
  struct Case {
    std::string inputs;
    bool persistent;
  } cases[] = {{"", false},
               {"null", false},
               {"persistent: true", true},
               {"persistent: false", false},
               {"other: 1\npersistent: true", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs);
    auto tasks = InitializeRoutes(c.inputs, f.util);
    ASSERT_TRUE(tasks) << tasks.error().Message();
    ASSERT_EQ(tasks->size(), 1u);
    auto* r = dynamic_cast<Routes*>(tasks->front().get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->IsPersistentIndicated, c.persistent);
  }
  auto bad = InitializeRoutes("persistent: maybe", f.util);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("Failed to unmarshal the inputs for addRoutes task: yaml: "));
}

TEST(HostMaskTest, MasksAndTexts) {
  auto v4 = applyHostMask(*morvath::common::conversions::ParseIP("169.254.169.254"), IpVersion::kIPv4);
  EXPECT_EQ(v4.Mask, std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(v4.String(), "169.254.169.254/32");
  auto v6 = applyHostMask(*morvath::common::conversions::ParseIP(std::string(kTimeServiceIpv6)), IpVersion::kIPv6);
  EXPECT_EQ(v6.Mask, std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(v6.String(), "fdd0:2264:dde8::123/128");
  // The constants are written in the form the command line shows.
  for (auto text : kIpv6Destinations) {
    auto ip = morvath::common::conversions::ParseIP(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(ip->ToString(), text);
    EXPECT_EQ(ip->bytes[0], 0xFD) << "a unique-local address";
  }

  // Under these hooks the panic reaches the test as a ProcessStopped exception carrying the panic
  // flag and message.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  try {
    // 7 matches neither enumerator, so the switch falls through to the panic.
    applyHostMask(v4.IP, static_cast<IpVersion>(7));
    FAIL() << "no stop";
  } catch (const morvath::common::process::ProcessStopped& s) {
    EXPECT_TRUE(s.panic);
    EXPECT_EQ(s.message, "unknown IpVersion enum value");
  }
}

TEST_F(RoutesTest, ReplacesEveryRouteThenResyncsTime) {
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, TaskStatus::Success);
  EXPECT_EQ(RouteArgs(), ExpectedRouteArgs(false, "25", "7"));

  auto starts = f_.runner->CallsOf("Start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Path, W32tm());
  EXPECT_THAT(starts[0].Args, ElementsAre(W32tm(), "/resync", "/rediscover"));
  // Route commands strictly one after another, the resync last.
  EXPECT_EQ(f_.runner->Calls().back().Op, "Start");

  auto info = f_.logger->Messages(LogKind::kInfo);
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[0], "Adding routes.");
  EXPECT_EQ(info[1], "Routes will be added to Network Interface Card (NIC) at interface index '7'");
  EXPECT_EQ(info[2], "The interface route metric is '25'.");
  // Three fixed lines come first, so the first DELETE line is at 3. The first ADD line follows the
  // eight DELETE lines, since without persistence nothing is logged between them.
  EXPECT_EQ(info[3], "Running 'DELETE' route command with destination '169.254.169.254/32'");
  EXPECT_EQ(info[3 + kDestinations], "Running 'ADD' route command with destination '169.254.169.254/32'");
  EXPECT_EQ(info[info.size() - 2], "Resyncing w32tm");
  EXPECT_EQ(info.back(), "Finished adding routes.");
  EXPECT_FALSE(f_.logger->ContainsAny("persistent")) << f_.logger->Dump();
  EXPECT_EQ(f_.logger->Count(LogKind::kError), 0u);
  EXPECT_EQ(f_.logger->Count(LogKind::kWarn), 0u);
}

// With the flag set, every ADD gets -p and a persistence line right after its Running line, while
// the DELETE lists stay unchanged.
TEST_F(RoutesTest, PersistentAddsCarryTheFlagDeletesNever) {
  auto st = Run(true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(RouteArgs(), ExpectedRouteArgs(true, "25", "7"));

  // Each ADD: its Running line, then the persistence line; no DELETE has one.
  auto info = f_.logger->Messages(LogKind::kInfo);
  int persistentLines = 0;
  for (size_t i = 0; i < info.size(); ++i) {
    if (info[i] != "Adding a persistent route.") continue;
    ++persistentLines;
    ASSERT_GT(i, 0u);
    EXPECT_THAT(info[i - 1], ::testing::StartsWith("Running 'ADD' route command"));
  }
  EXPECT_EQ(persistentLines, kDestinations);
}

// The bounds 1 and 9999 pass unchanged without a warning, while 0 and 10000 move to the nearest
// bound with one warning. The log shows the metric as read; the last ADD, to the final IPv6
// destination, shows the metric used.
TEST(RoutesMetricTest, MetricIsClampedIntoRouteRange) {
  struct Case {
    uint64_t metric;
    std::string used;
    std::string warning;
  } cases[] = {
      {0, "1", "The route.exe program can't accept a route metric less than 1. Changing the route metric to 1."},
      {1, "1", ""},
      {9999, "9999", ""},
      {10000, "9999",
       "The route.exe program can't accept a route metric greater than 9999. Changing the route metric to 9999."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    FakeUtil f;
    SetUpMachine(f, Value::Uint(c.metric));
    ASSERT_TRUE(routes::Run(f));
    EXPECT_TRUE(
        f.logger->Contains(LogKind::kInfo, "The interface route metric is '" + std::to_string(c.metric) + "'."));
    auto warnings = f.logger->Messages(LogKind::kWarn);
    if (c.warning.empty())
      EXPECT_TRUE(warnings.empty());
    else
      EXPECT_THAT(warnings, ElementsAre(c.warning));
    // The final IPv6 ADD is the last route.exe run, so its metric is the clamped value.
    EXPECT_EQ(routes::RouteArgs(f).back(),
              (std::vector<std::string>{Route(), "ADD", kV6.back(), "::", "METRIC", c.used, "IF", "7"}));
  }
}

TEST_F(RoutesTest, FailuresAreLoggedPerDestinationAndTheRestStillRuns) {
  const auto deleteFails = Answer("", "", 1);
  const auto deleteComplains = Answer("", "The route deletion failed: Element not found.\r\n", 0);
  const auto addComplains = Answer("OK!\r\n", "The route addition failed: The object already exists.\r\n", 0);
  const auto addFails = Answer("The route addition failed: Access is denied.\r\n", "", 1);
  // DELETE 169.254.169.123 fails, DELETE of the first IPv6 only complains,
  // ADD 169.254.169.123 exits 0 with standard error, the last IPv6 ADD fails.
  ScriptRoutes(
      {{2, deleteFails}, {4, deleteComplains}, {kDestinations + 2, addComplains}, {2 * kDestinations - 1, addFails}});

  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Encountered an error while deleting or adding routes.");
  // Every command still ran, the failing DELETE's ADD among them, and the resync too.
  EXPECT_EQ(RouteArgs(), ExpectedRouteArgs(false, "25", "7"));
  EXPECT_EQ(f_.runner->CallsOf("Start").size(), 1u);

  // Only three errors appear: the first IPv6 DELETE wrote to standard error but exited 0, which
  // deletes ignore. The outer add message names the bare address and the inner one the prefixed
  // form. An exit failure reads exit status 1, and a stderr-only failure ends with a full stop
  // before the streams.
  EXPECT_THAT(f_.logger->Messages(LogKind::kError),
              ElementsAre("Error deleting route for destination `169.254.169.123/32`: Failed to delete route for "
                          "destination '169.254.169.123/32': exit status 1",
                          "Failed to add network route with destination '169.254.169.123': Failed to add route for "
                          "destination '169.254.169.123/32'.\nStdout from route.exe: OK!\r\n\nStderr from route.exe: "
                          "The route addition failed: The object already exists.\r\n",
                          "Failed to add network route with destination 'fdd0:2264:dde8::253': Failed to add route "
                          "for destination 'fdd0:2264:dde8::253/128': exit status 1\nStdout from route.exe: The "
                          "route addition failed: Access is denied.\r\n"));
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "Finished adding routes."));
}

// Every one of the sixteen runs fails to start, so each destination's delete and add logs its own
// error, with the start error after the destination.
TEST_F(RoutesTest, RouteToolThatCannotStart) {
  FakeRunner::Response missing;
  missing.StartError = Error("exec: file does not exist");
  f_.runner->OnProgram(Route(), missing);
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(f_.logger->Count(LogKind::kError), static_cast<size_t>(2 * kDestinations));
  EXPECT_TRUE(f_.logger->Contains(LogKind::kError,
                                  "Failed to delete route for destination '169.254.169.254/32': "
                                  "exec: file does not exist"));
}

// Three ways to stop before any command: a configuration row without a metric value, a failing
// adapter query (which still logs index 0), and a failing configuration query. In each, the runner
// records no call.
TEST_F(RoutesTest, NothingIsTouchedWithoutInterfaceOrMetric) {
  {
    SetUpMachine(f_, Value());
    auto st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Primary network interface metric not available.");
    EXPECT_TRUE(f_.runner->Calls().empty());
  }
  {
    FakeUtil f;
    f.wmi->Backend().FailQuery("MSFT_NetAdapter", Error("WMI is down"), morvath::sys::wmi::kStandardCimv2Namespace);
    Routes r;
    auto st = r.Execute(f.util, TaskStatus::Pending, Stage::Network);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("WMI is down"));
    EXPECT_TRUE(f.logger->Contains(LogKind::kInfo,
                                   "Routes will be added to Network Interface Card (NIC) at interface index '0'"));
    EXPECT_TRUE(f.runner->Calls().empty());
  }
  {
    FakeUtil f;
    SetUpMachine(f, Value::Uint(5));
    f.wmi->Backend().FailQuery("Win32_NetworkAdapterConfiguration", Error("no configuration"));
    Routes r;
    auto st = r.Execute(f.util, TaskStatus::Pending, Stage::Network);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("no configuration"));
    EXPECT_TRUE(f.runner->Calls().empty());
  }
}

// The route commands succeeded, so a resync that cannot start only warns and the task still
// succeeds.
TEST_F(RoutesTest, ResyncThatCannotStartIsOnlyAWarning) {
  FakeRunner::Response missing;
  missing.StartError = Error("exec: file does not exist");
  f_.runner->OnProgram(W32tm(), missing);
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, TaskStatus::Success);
  EXPECT_THAT(f_.logger->Messages(LogKind::kWarn), ElementsAre("Error resyncing w32tm: exec: file does not exist"));
}

}  // namespace
}  // namespace morvath::agent::task::routes
