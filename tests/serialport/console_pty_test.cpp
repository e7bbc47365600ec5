// Run by console_pty.py with MORVATH_SERIAL_PORT (a COM port of the prefix
// that leads to a pseudo-terminal) and MORVATH_SERIAL_LINES (a UTF-8 file of
// lines). Writes the lines through the agent's SerialPort; the script checks
// on the Linux side what arrived.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Common/win/unique_any_win.h"
#include "Sys/serialport/serialport.h"
#include "TestSupport/fake_logger.h"

namespace morvath::sys::serialport {
namespace {

using types::LogKind;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(morvath::common::win::Wide(path).c_str(), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConsolePty, WritesExactlyTheConsoleLinesAndHoldsThePortExclusively) {
  const std::string name = Env("MORVATH_SERIAL_PORT");
  const std::vector<std::string> lines = Lines(Env("MORVATH_SERIAL_LINES"));
  ASSERT_FALSE(name.empty()) << "run through console_pty.py";
  ASSERT_GE(lines.size(), 2u);

  testing::FakeLogger log;
  std::shared_ptr<SerialPort> console = NewWithPortNumber(log, name);
  ASSERT_EQ(console->options().PortName, name);
  auto first = console->OpenPort();
  ASSERT_TRUE(first) << first.error().Message();

  // The port is in use: another record cannot open it, and a second open
  // through the same record fails while it stays open.
  SerialPort other(ConsoleOptions(name), log, std::make_shared<Management>());
  auto refused = other.OpenPort();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().HasCode(ERROR_ACCESS_DENIED)) << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().starts_with("open \\\\.\\" + name + ": ")) << refused.error().Message();
  EXPECT_FALSE(other.IsOpen());
  EXPECT_FALSE(console->OpenPort());
  EXPECT_TRUE(console->IsOpen());

  // The first half, then a line while closed (console log only), then the
  // rest after reopening.
  const size_t half = lines.size() / 2;
  for (size_t i = 0; i < half; ++i) console->WriteToPort(lines[i]);
  ASSERT_TRUE(console->ClosePort());
  console->WriteToPort("written while closed");
  ASSERT_TRUE(console->OpenPort());
  for (size_t i = half; i < lines.size(); ++i) console->WriteToPort(lines[i]);
  ASSERT_TRUE(console->ClosePort());

  // Closed, the port is free again for another record.
  ASSERT_TRUE(other.OpenPort());
  ASSERT_TRUE(other.ClosePort());

  EXPECT_EQ(log.Count(LogKind::kError), 0u) << log.Dump();
  std::vector<std::string> logged = log.Messages(LogKind::kConsole);
  std::vector<std::string> expected;
  const std::string opened = "Open port " + name + " handle to write to console.";
  expected.push_back(opened);
  expected.insert(expected.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(half));
  expected.push_back("written while closed");
  expected.push_back(opened);
  expected.insert(expected.end(), lines.begin() + static_cast<std::ptrdiff_t>(half), lines.end());
  expected.push_back(opened);
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace morvath::sys::serialport
