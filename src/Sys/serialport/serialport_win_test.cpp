// The serial facility on the Windows side: opening a port that is not there,
// and finding the console with the real runner and the built SPCR reader
// (which, without ACPI tables under Wine, leads to the default port).
#include <windows.h>

#include <gtest/gtest.h>

#include "Common/runner/real_runner.h"
#include "Sys/serialport/serialport.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/fake_registry.h"
#include "TestSupport/fake_wmi.h"
#include "TestSupport/standin_win.h"

namespace morvath::sys::serialport {
namespace {

TEST(Management, MissingPortFailsToOpenWithTheSystemsError) {
  Management m;
  auto stream = m.Open(ConsoleOptions("COM231"));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().Message().starts_with("open \\\\.\\COM231: ")) << stream.error().Message();
  EXPECT_TRUE(stream.error().Code().has_value());

  // The port of a failed open is not held: the next attempt meets the same
  // error, not a refusal for being in use.
  auto again = m.Open(ConsoleOptions("COM231"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), stream.error().Code());
}

TEST(Discovery, RealReaderWithoutTableGivesTheDefaultPort) {
  const std::string tool = morvath::testing::TestDoubleWinPath(MORVATH_TESSMAR_EXE);
  testing::FakeLogger log;
  testing::FakeRegistry reg;
  testing::FakeFileSystem fs;
  testing::FakeWmiProvider wmi;
  morvath::common::runner::RealRunner runner;
  fs.AddFile(tool, "MZ");

  StandardProvider provider;
  NewPortResult r = provider.NewPort(log, reg, runner, fs, wmi, tool);
  ASSERT_TRUE(r.Port);
  EXPECT_FALSE(r.RetryLater);
  EXPECT_FALSE(r.Failure);
  EXPECT_EQ(dynamic_cast<SerialPort&>(*r.Port).options().PortName, "COM1");
  EXPECT_EQ(log.Messages(types::LogKind::kInfo),
            std::vector<std::string>{"ACPI SPCR table not supported. Use default console port."});
}

}  // namespace
}  // namespace morvath::sys::serialport
