// The built Tessmar.exe, started the way the agent starts it: Wine has no ACPI
// tables, so it takes its failure path, and its exit code is read here on the
// Windows side, where all 32 bits of it are seen.
#include <windows.h>

#include <gtest/gtest.h>

#include "Common/runner/real_runner.h"
#include "spcrreader/spcr.h"
#include "TestSupport/standin_win.h"

namespace morvath::spcrreader {
namespace {

std::string TessmarPath() { return morvath::testing::TestDoubleWinPath(MORVATH_TESSMAR_EXE); }

// What the firmware call says on this system, in the system's own words.
std::string FirmwareErrorText() {
  std::vector<uint8_t> buffer(kInitialBufferSize);
  ::SetLastError(0);
  const UINT size = ::GetSystemFirmwareTable(kAcpiProvider, kSpcrTableId, buffer.data(), 4096);
  const DWORD code = ::GetLastError();
  EXPECT_EQ(size, 0u) << "this system has an SPCR table";
  if (code == 0) return "";
  char text[512] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x400, text,
                             sizeof(text), nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  return std::string(text, n);
}

TEST(Tessmar, WithoutAnSpcrTablePrintsTheSystemsReasonAndExitsMinusOne) {
  const std::string expected =
      "Result buffer size: 0\r\nSize of SPCR: 80\r\nException caught: GetSystemFirmwareTable() failed.  LastError: " +
      FirmwareErrorText() + "\r\n";
  ASSERT_NE(FirmwareErrorText(), "");

  morvath::common::runner::RealRunner runner;
  // Arguments are ignored.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--help", "x"}}) {
    types::Command command = types::Command::New(TessmarPath(), args);
    auto stderrText = std::make_shared<std::string>();
    command.Stderr = stderrText;
    types::OutputResult out = runner.Output(command);
    EXPECT_EQ(out.Output, expected);
    EXPECT_EQ(*stderrText, "");
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(runner.ErrorExitCode(*out.Err), -1);
    ASSERT_TRUE(command.ProcessState);
    EXPECT_EQ(static_cast<uint32_t>(command.ProcessState->ExitCode), 0xFFFFFFFFu);
  }
}

}  // namespace
}  // namespace morvath::spcrreader
