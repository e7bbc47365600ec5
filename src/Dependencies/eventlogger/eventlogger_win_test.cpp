// The custom log against the real registry, and the system's event calls.
#include <windows.h>

#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Dependencies/eventlogger/eventlogger.h"
#include "Sys/registry/standard_provider_win.h"
#include "TestSupport/scratch_registry_win.h"

namespace morvath::dependencies::eventlogger {
namespace {

using testing::ScratchRegistryKey;

TEST(CustomLogOnWindows, CreatesTheLogOnceAndFindsIt) {
  // A throw-away name of the scratch pattern, so a crashed run's log is
  // removed by the next; the log key itself is CreateCustomLog's to make.
  auto scratch = ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, std::string(EventLogKey));
  ASSERT_TRUE(scratch) << scratch.error().Message();
  ASSERT_TRUE(testing::DeleteRegistryTree(HKEY_LOCAL_MACHINE, scratch->Path()));
  const std::string name = scratch->Name();

  morvath::sys::registry::StandardProvider reg;
  StandardProvider log;
  EXPECT_FALSE(log.LogExists(reg, name));
  auto created = log.CreateCustomLog(reg, name);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(log.LogExists(reg, name));

  auto types = reg.GetLocalMachineIntegerValue(scratch->Path(), "TypesSupported");
  ASSERT_TRUE(types) << types.error().Message();
  EXPECT_EQ(types->Number, 7u);
  EXPECT_EQ(types->Type, morvath::sys::registry::kDword);
  auto file = reg.GetLocalMachineStringValue(scratch->Path() + "\\" + name, "EventMessageFile");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Text, morvath::common::config::Paths().EventMessageDllPath);
  EXPECT_EQ(file->Type, morvath::sys::registry::kExpandString);

  auto again = log.CreateCustomLog(reg, name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "'" + std::string(EventLogKey) + "\\" + name + "' registry key already exists.");
}

TEST(CustomLogOnWindows, AnApplicationSourceCountsAsTheLog) {
  auto source = ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, std::string(EventLogKey) + "\\Application");
  ASSERT_TRUE(source) << source.error().Message();
  morvath::sys::registry::StandardProvider reg;
  StandardProvider log;
  EXPECT_TRUE(log.LogExists(reg, source->Name()));
  EXPECT_FALSE(log.LogExists(reg, source->Name() + "-absent"));
}

// Wine accepts the entries and keeps none: this only proves the calls are
// bound and hand back success; what is written is checked through the seam.
TEST(SystemEventApi, RegistersWritesAndDeregisters) {
  StandardProvider log;
  ASSERT_TRUE(log.OpenEventLogHandler("MorvathTest Source"));
  EXPECT_TRUE(log.Info(1, "information ✓"));
  EXPECT_TRUE(log.Warning(2, "warning"));
  EXPECT_TRUE(log.Error(3, "error"));
  EXPECT_TRUE(log.CloseEventLogHandler());
}

}  // namespace
}  // namespace morvath::dependencies::eventlogger
