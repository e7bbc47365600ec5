// The provider against Wine's real WMI and shell automation objects.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sys/wmi/provider.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/shell_link_win.h"

namespace morvath::sys::wmi {
namespace {

using testing::FakeLogger;
using types::LogKind;

// Fields() pairs each WMI property name with the member that the query fills, so a row type lists
// exactly the columns its SELECT asks for.
struct ComputerSystem {
  std::string Name;
  static constexpr auto Fields() { return std::tuple{Field{"Name", "", &ComputerSystem::Name}}; }
};
struct LogicalDisk {
  std::string DeviceID;
  std::optional<uint64_t> Size;
  std::optional<uint32_t> DriveType;
  static constexpr auto Fields() {
    return std::tuple{Field{"DeviceID", "", &LogicalDisk::DeviceID}, Field{"Size", "", &LogicalDisk::Size},
                      Field{"DriveType", "", &LogicalDisk::DriveType}};
  }
};
struct PnPEntity {
  std::optional<std::string> Name;
  std::optional<std::string> DeviceID;
  static constexpr auto Fields() {
    return std::tuple{Field{"Name", "", &PnPEntity::Name}, Field{"DeviceID", "", &PnPEntity::DeviceID}};
  }
};
struct VideoController {
  std::optional<std::string> Name;
  std::optional<uint32_t> CurrentHorizontalResolution;
  static constexpr auto Fields() {
    return std::tuple{Field{"Name", "", &VideoController::Name},
                      Field{"CurrentHorizontalResolution", "", &VideoController::CurrentHorizontalResolution}};
  }
};
struct DiskDrive {
  std::string DeviceID;
  std::optional<uint64_t> Size;
  std::optional<std::string> Model;
  static constexpr auto Fields() {
    return std::tuple{Field{"DeviceID", "", &DiskDrive::DeviceID}, Field{"Size", "", &DiskDrive::Size},
                      Field{"Model", "", &DiskDrive::Model}};
  }
};

// COM state of the calling thread: true when it was not initialised (and
// leaves it so).
bool ComIsUninitialized() {
  // S_OK comes back only when the thread had no COM yet. S_FALSE (already initialised in the same
  // model) also succeeds and adds a reference, so any success is balanced at once and the probe
  // leaves the thread as it found it.
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(hr)) ::CoUninitialize();
  return hr == S_OK;
}

TEST(WmiOnWineTest, FixedQuestionsAndCallerQueries) {
  StandardProvider wmi;
  auto version = wmi.GetOsVersion();
  ASSERT_TRUE(version) << version.error().Message();
  // A prefix test, so "10.0.19045" passes and "6.1.7601" fails.
  EXPECT_EQ(version->rfind("10.", 0), 0u) << *version;

  std::vector<ComputerSystem> systems;
  ASSERT_TRUE(wmi.Query("Select Name from Win32_ComputerSystem", systems));
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_FALSE(systems[0].Name.empty());

  std::vector<LogicalDisk> disks;
  auto s = wmi.Query("SELECT DeviceID, Size, DriveType FROM Win32_LogicalDisk", disks);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE(disks.empty());
  // A logical disk's DeviceID is a drive letter with its colon, hence two characters.
  EXPECT_EQ(disks[0].DeviceID.size(), 2u) << disks[0].DeviceID;  // "C:"

  std::vector<PnPEntity> devices;
  // Only success is checked, because a machine may report no Plug and Play devices. The trailing
  // space in the query must not make it fail.
  s = wmi.Query("Select * from Win32_PnPEntity ", devices);
  EXPECT_TRUE(s) << s.error().Message();

  std::vector<VideoController> video;
  s = wmi.Query("SELECT Name, CurrentHorizontalResolution FROM Win32_VideoController", video);
  EXPECT_TRUE(s) << s.error().Message();

  std::vector<DiskDrive> drives;
  s = wmi.Query("SELECT DeviceID, Size, Model FROM Win32_DiskDrive", drives);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE(drives.empty());
  // Physical drive IDs have the form "\\.\PHYSICALDRIVE0", so the substring identifies the class's
  // rows.
  EXPECT_NE(drives[0].DeviceID.find("PHYSICALDRIVE"), std::string::npos) << drives[0].DeviceID;
  ASSERT_TRUE(drives[0].Size) << "64-bit sizes travel as texts and must arrive as numbers";
  EXPECT_GT(*drives[0].Size, 0u);

  auto all = wmi.ListDisks();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_FALSE(all->empty());
  // Ties the fixed ListDisks question to the caller query path: both must report the same size for
  // the first drive.
  EXPECT_EQ((*all)[0].Size, *drives[0].Size);

  EXPECT_TRUE(ComIsUninitialized()) << "a query leaves COM on its thread as it found it";
}

TEST(WmiOnWineTest, NetworkAdapterClasses) {
  StandardProvider wmi;
  std::vector<Win32_NetworkAdapter> adapters;
  // BuildQuery derives the SELECT from the type's own fields. Only success is checked, since
  // adapter lists vary by machine.
  auto s = wmi.Query(BuildQuery<Win32_NetworkAdapter>(), adapters);
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<Win32_NetworkAdapterConfiguration> configs;
  s = wmi.Query(BuildQuery<Win32_NetworkAdapterConfiguration>(), configs);
  ASSERT_TRUE(s) << s.error().Message();
  auto domains = wmi.GetDNSDomain();
  EXPECT_TRUE(domains) << domains.error().Message();
}

TEST(WmiOnWineTest, BadQueriesAndNamespacesFail) {
  StandardProvider wmi;
  std::vector<ComputerSystem> rows;
  // Malformed WQL must come back as an error, not as an empty result.
  EXPECT_FALSE(wmi.Query("SELEKT Name FROM", rows));
  auto s = wmi.QueryNamespace("Select Name from Win32_ComputerSystem", rows, "root\\NoSuchNamespace");
  ASSERT_FALSE(s);
  // 0x8004100E is the WMI invalid-namespace status, and the error must keep it as a code, not only
  // in its text.
  EXPECT_TRUE(s.error().HasCode(0x8004100E)) << s.error().Message();
  EXPECT_NE(s.error().Message().find("Invalid namespace"), std::string::npos) << s.error().Message();
  // A failed query must not leave partial rows behind.
  EXPECT_TRUE(rows.empty());
}

class ShortcutOnWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes out of each other's directory. TearDown removes
    // the directory with everything in it.
    dir_ = std::filesystem::temp_directory_path() / ("morvath-lnk-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ShortcutOnWineTest, WritesAndReplacesTheShortcut) {
  StandardProvider wmi;
  FakeLogger logger;
  const auto lnk = dir_ / "setwallpaper.lnk";
  const std::string path = lnk.string();
  // The first creation must produce no log lines and must hand COM back uninitialised.
  auto s = wmi.CreateShortcut(logger, path, "C:\\windows\\system32\\cmd.exe", "/c echo one");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(std::filesystem::exists(lnk));
  EXPECT_TRUE(logger.Lines().empty()) << logger.Dump();
  EXPECT_TRUE(ComIsUninitialized());

  // Writing over an existing shortcut file must succeed rather than fail on the file already being
  // there.
  s = wmi.CreateShortcut(logger, path, "C:\\windows\\system32\\cmd.exe", "/c echo two");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(std::filesystem::exists(lnk));
}

TEST_F(ShortcutOnWineTest, AlreadyInitialisedComIsLoggedAndTheShortcutStillWritten) {
  // The test thread enters the multithreaded apartment first, so the provider's own initialisation
  // gets S_FALSE. That is logged as an error but does not stop the shortcut.
  ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  StandardProvider wmi;
  FakeLogger logger;
  const auto lnk = dir_ / "x.lnk";
  auto s = wmi.CreateShortcut(logger, lnk.string(), "C:\\windows\\system32\\cmd.exe", "");
  EXPECT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(std::filesystem::exists(lnk));
  EXPECT_EQ(logger.Messages(LogKind::kError),
            (std::vector<std::string>{
                "Error detected while initializing COM to create a shortcut: Concurrency issue detected."}));
  // The caller's own initialisation is still in place.
  EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  ::CoUninitialize();
  ::CoUninitialize();
  // The two calls above balance the test's own initialisation and the S_FALSE probe, returning the
  // thread to no COM.
  EXPECT_TRUE(ComIsUninitialized());
}

TEST_F(ShortcutOnWineTest, SingleThreadedApartmentRefusesTheOperation) {
  // With the thread already in a single-threaded apartment, the provider's multithreaded request
  // fails with a changed-mode error, so it must refuse and write nothing.
  ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  StandardProvider wmi;
  FakeLogger logger;
  // COM is released right after the call, before any ASSERT can return early, so the apartment
  // cannot leak into later tests on this thread.
  auto s = wmi.CreateShortcut(logger, (dir_ / "y.lnk").string(), "C:\\windows\\system32\\cmd.exe", "");
  ::CoUninitialize();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("Failed to initialize COM to create a shortcut: Failed to initialize COM: ", 0),
            0u)
      << s.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "y.lnk"));
}

TEST_F(ShortcutOnWineTest, ShortcutCarriesTargetArgumentsAndMinimisedWindow) {
  StandardProvider wmi;
  FakeLogger logger;
  const auto lnk = dir_ / "setwallpaper.lnk";
  // Embedded quotes and spaces in the arguments must round-trip unchanged. The window must open
  // minimised without taking focus (SW_SHOWMINNOACTIVE).
  ASSERT_TRUE(wmi.CreateShortcut(logger, lnk.string(), "C:\\windows\\system32\\cmd.exe", "/c echo \"a b\""));
  testing::ShellLinkContents got = testing::ReadShellLink(lnk.string());
  EXPECT_EQ(got.target, "C:\\windows\\system32\\cmd.exe");
  EXPECT_EQ(got.arguments, "/c echo \"a b\"");
  EXPECT_EQ(got.showCmd, SW_SHOWMINNOACTIVE);

  // Replaced as a whole: the new arguments, not the old ones.
  ASSERT_TRUE(wmi.CreateShortcut(logger, lnk.string(), "C:\\windows\\system32\\notepad.exe", ""));
  // Re-read after the replacement: the old arguments must be gone, not merged with the new ones.
  got = testing::ReadShellLink(lnk.string());
  EXPECT_EQ(got.target, "C:\\windows\\system32\\notepad.exe");
  EXPECT_EQ(got.arguments, "");
}

}  // namespace
}  // namespace morvath::sys::wmi
