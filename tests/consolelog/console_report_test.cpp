// Run by console_pty.py --report with MORVATH_SERIAL_PORT (a COM port of the prefix
// that leads to a pseudo-terminal), MORVATH_IMDS_TEST_HOST/PORT (the fake
// metadata server on loopback) and MORVATH_REPORT_LINES (where to put the
// report's lines as the console log got them). The console report runs over
// the production facilities: the registry, WMI, the service manager and files
// of the prefix, the metadata client over WinHTTP and the real COM port. Only
// the clock is a test one, so the wait for a remote-desktop certificate Wine
// never makes ends at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>

#include "Common/version/version.h"
#include "Agent/task/consolelog/consolelog.h"
#include "Common/config/paths.h"
#include "Dependencies/util/util.h"
#include "Sys/imds/imds_provider.h"
#include "Sys/serialport/serialport.h"
#include "TestSupport/fake_clock.h"
#include "TestSupport/fake_logger.h"

#include <windows.h>

#include "Common/win/unique_any_win.h"

namespace morvath::agent::task::consolelog {
namespace {

using ::testing::Contains;
using types::LogKind;

// Whether one of the lines matches the whole pattern.
bool AnyMatches(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  for (const auto& l : lines)
    if (std::regex_match(l, re)) return true;
  return false;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(ConsoleReportOnWine, ReportReachesThePortFromTheMachinesOwnFacts) {
  const std::string port = Env("MORVATH_SERIAL_PORT");
  const std::string out = Env("MORVATH_REPORT_LINES");
  ASSERT_FALSE(port.empty()) << "run through console_pty.py --report";

  // A VSS manifest of our own, read through the real file system.
  const std::string dir = morvath::common::win::Narrow(std::filesystem::temp_directory_path().wstring()) + "\\morvath-report-" +
                          std::to_string(std::random_device{}());
  std::filesystem::create_directories(morvath::common::win::Wide(dir));
  const std::string manifest = dir + "\\deployment-manifest.json";
  std::ofstream(morvath::common::win::Wide(manifest).c_str(), std::ios::binary) << R"({"Version": "1.4.7", "Name": "VSS"})";
  std::optional<morvath::common::config::ScopedPaths> paths(std::in_place, [&](morvath::common::config::PathValues& p) { p.VssManifestPath = manifest; });

  auto util = morvath::dependencies::util::InitializeUtil();
  auto logger = std::make_shared<testing::FakeLogger>();
  util->Logger = logger;
  util->Clock = std::make_shared<testing::FakeClock>();
  util->Imds = morvath::sys::imds::NewProviderForTesting(Env("MORVATH_IMDS_TEST_HOST"),
                                           static_cast<uint16_t>(std::stoi(Env("MORVATH_IMDS_TEST_PORT"))));
  auto console = morvath::sys::serialport::NewWithPortNumber(*logger, port);
  ASSERT_TRUE(console->OpenPort());
  util->Sp = console;

  auto st = ConsoleLog().Execute(*util, morvath::agent::TaskStatus::Pending, morvath::agent::Stage::PreReady);
  ASSERT_TRUE(console->ClosePort());
  paths.reset();
  std::filesystem::remove_all(morvath::common::win::Wide(dir));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, morvath::agent::TaskStatus::Success);

  // What the port got, as the console log has it (the port's own opening
  // line aside); the script compares it with what arrived on the terminal.
  std::vector<std::string> lines;
  for (const auto& l : logger->Messages(LogKind::kConsole))
    if (!l.starts_with("Open port ")) lines.push_back(l);
  {
    std::ofstream file(morvath::common::win::Wide(out).c_str(), std::ios::binary);
    for (const auto& l : lines) file << l << "\n";
  }

  // Facts Wine has: the system's version and names, the user's locale, the
  // computer's name; the instance from the metadata server; our manifest.
  EXPECT_TRUE(AnyMatches(lines, R"(OS: Microsoft Windows NT 10\.0\.[0-9]+)"));
  EXPECT_THAT(lines, Contains("OsVersion: 10.0"));
  EXPECT_TRUE(AnyMatches(lines, R"(OsProductName: .+)"));
  EXPECT_TRUE(AnyMatches(lines, R"(Language: [a-z]+-[A-Z]+)"));
  EXPECT_TRUE(AnyMatches(lines, R"(Offset: UTC [+-][0-9]{4})"));
  EXPECT_THAT(lines, Contains(std::string("Launch: Morvath v") + morvath::common::version::kBuildVersion));
  EXPECT_THAT(lines, Contains("Brelo-ID: img-0abc"));
  EXPECT_THAT(lines, Contains("Instance-ID: i-0123456789"));
  EXPECT_THAT(lines, Contains("Instance Type: m.large"));
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(computer, &size));
  EXPECT_THAT(lines, Contains("RDPCERTIFICATE-SUBJECTNAME: " + morvath::common::win::Narrow(std::wstring_view(computer, size))));
  EXPECT_THAT(lines, Contains("RDPCERTIFICATE-THUMBPRINT: None"));
  EXPECT_THAT(lines, Contains("Velk VSS Version: 1.4.7"));
  EXPECT_EQ(lines.front(), "Brelo Origin Version: ");
  // The metadata server's billing product is no SQL edition.
  EXPECT_TRUE(logger->Contains(LogKind::kInfo, "No SQL billing codes associated with instance."));
  // What Wine lacks is logged and the report went on.
  EXPECT_TRUE(logger->Contains(LogKind::kError, "Failed to output Brelo Info to console log: "));
  EXPECT_TRUE(logger->Contains(LogKind::kError, "Failed to output Rdp Info to console log: "));
  EXPECT_TRUE(logger->Contains(LogKind::kError, "Failed to output SormidAgent Info to console log: "));
  EXPECT_FALSE(logger->Contains(LogKind::kError, "instance identity document")) << logger->Dump();
}

}  // namespace
}  // namespace morvath::agent::task::consolelog
