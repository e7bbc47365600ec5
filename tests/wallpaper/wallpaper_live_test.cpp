// The wallpaper command's work with the production parts under Wine: the
// registry, the host name, the desktop size, the files, the wallpaper
// setting, and the metadata facts from the fake metadata server on loopback
// (started by wallpaper_test.sh, which passes its port and installs the test
// font at the font path). The wallpaper in place before is put back.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Agent/cli/wallpaper/image.h"
#include "Agent/cli/wallpaper/wallpaper.h"
#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/desktop/desktop.h"
#include "Sys/imds/imds_provider.h"
#include "Sys/user/user.h"
#include "Sys/wallpaper/wallpaper.h"
#include "Types/filesystem.h"
#include "TestSupport/fake_logger.h"

namespace morvath::agent::cli::wallpaper {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::LogKind;

// Reads a REG_SZ value under HKEY_LOCAL_MACHINE into a 512-wchar buffer, passing the size in bytes
// (1024) as RegGetValueW expects; any failure, including a missing value or one too long for the
// buffer, gives an empty string, which the caller then rejects with EXPECT_FALSE.
std::string RegistryText(const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[512];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return "";
  return morvath::common::win::Narrow(buffer);
}

// Each test gets a Util wired to the loopback metadata server and a shared fake logger, plus its
// own scratch directory; SetUp records the current wallpaper so TearDown can put it back.
class WallpaperLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port comes from the script's environment; if it is missing the ASSERT ends SetUp and
    // gtest does not run the test body.
    auto port = morvath::common::process::GetEnv("MORVATH_IMDS_TEST_PORT");
    ASSERT_TRUE(port && !port->empty()) << "run this program through tests/wallpaper/wallpaper_test.sh";
    util_ = morvath::dependencies::util::InitializeUtil();
    // atoi gives 0 for text that is not a number, and the uint16_t cast keeps only the low 16 bits
    // of larger values.
    util_->Imds = morvath::sys::imds::NewProviderForTesting("127.0.0.1", static_cast<uint16_t>(std::atoi(port->c_str())));
    // Production code logs through this same logger, so the tests can inspect its info, warning
    // and error messages afterwards.
    util_->Logger = logger_;
    // Read before any test changes the wallpaper; previous_ is the exact value that TearDown hands
    // back to SetFromFile.
    auto previous = ::morvath::sys::wallpaper::Get();
    ASSERT_TRUE(previous) << previous.error().Message();
    previous_ = *previous;
    wchar_t temp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
    // GetTempPathW returns a path ending in a backslash, so plain concatenation forms a child
    // name; the process id keeps concurrent runs apart.
    dir_ = morvath::common::win::Narrow(temp) + "morvath-wallpaper-live-" + std::to_string(::GetCurrentProcessId());
    // CreateDirectoryW fails on an existing directory, so a leftover folder with the same process
    // id fails SetUp instead of mixing files.
    ASSERT_TRUE(::CreateDirectoryW(morvath::common::win::Wide(dir_).c_str(), nullptr));
  }
  void TearDown() override {
    // Clean-up only: restoring the prefix's wallpaper and removing the pictures.
    (void)::morvath::sys::wallpaper::SetFromFile(previous_);
    (void)util_->File->RemoveAll(dir_);
  }

  // Writes a single-colour JPEG of w by h in the fill 0x2050A0FF into the scratch directory;
  // failures are EXPECTs, so the caller still gets the path.
  std::string Picture(const std::string& name, int w, int h) {
    auto jpeg = EncodeJpeg(*NewImage(w, h, 0x2050A0FF), 90);
    EXPECT_TRUE(jpeg);
    const std::string path = dir_ + "\\" + name;
    EXPECT_TRUE(util_->File->WriteFile(path, *jpeg, 0666));
    return path;
  }

  // The expected location of the rendered wallpaper: the current user's home, then AppData\Local,
  // then kRenderedName.
  std::string RenderedPath() {
    auto account = util_->User->GetCurrentUser();
    EXPECT_TRUE(account);
    return morvath::common::config::JoinPath({account->HomeDir, "AppData\\Local", kRenderedName});
  }

  std::shared_ptr<testing::FakeLogger> logger_ = std::make_shared<testing::FakeLogger>();
  std::unique_ptr<morvath::dependencies::util::Util> util_;
  std::string previous_;
  std::string dir_;
};

TEST_F(WallpaperLive, EveryAttributeFromItsRealSource) {
  // Ten attributes are requested but eight lines are expected; the order of the lines follows the
  // order of the request.
  auto lines = getAttributesToDisplay(*util_, {"hostName", "instanceId", "privateIpAddress", "publicIpAddress",
                                               "instanceSize", "availabilityZone", "architecture", "memory",
                                               "network", "osProductName"});
  auto host = util_->User->GetHostName();
  ASSERT_TRUE(host);
  // The OS name is read straight from the registry, independently of the command, so the "OS: "
  // line can be compared with it.
  const std::string os = RegistryText(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  EXPECT_FALSE(os.empty());
  // Memory and network are left out: the shipped table has no types.
  EXPECT_THAT(lines, ElementsAre("Hostname: " + *host, "Instance ID: i-0123456789", "Private IPv4 address: 192.0.2.3",
                                 "Public IPv4 address: ", "Instance size: m.large", "Availability Zone: zone-1a",
                                 "Architecture: AMD64", "OS: " + os));
  EXPECT_THAT(logger_->Messages(LogKind::kInfo),
              Contains("Displaying a blank public IPv4 address to the wallpaper because the instance doesn't have a "
                       "public IPv4 address."));
  // The blank public address is reported at info level only, so any warning or error fails the
  // test; Dump shows what was logged.
  EXPECT_EQ(logger_->Count(LogKind::kWarn) + logger_->Count(LogKind::kError), 0u) << logger_->Dump();
}

TEST_F(WallpaperLive, TagsByTheirRawNames) {
  // true with an empty list asks for every tag; names are matched in their decoded form, not as
  // sent on the wire.
  auto all = getInstanceTagsToDisplay(*util_, true, {});
  ASSERT_TRUE(all) << all.error().Message();
  // "my tag" is only found as my%20tag on the wire.
  EXPECT_THAT(*all, ElementsAre("Name: web-1", "my tag: spaced"));
  // With false only the listed names are kept; a name the instance lacks is dropped with a warning
  // rather than failing the call.
  auto some = getInstanceTagsToDisplay(*util_, false, {"my tag", "absent"});
  ASSERT_TRUE(some);
  EXPECT_THAT(*some, ElementsAre("my tag: spaced"));
  EXPECT_THAT(logger_->Messages(LogKind::kWarn),
              Contains("The following tag doesn't exist for this instance: [absent]"));
}

TEST_F(WallpaperLive, SetsTheRenderedPictureForThisUser) {
  auto size = morvath::dependencies::desktop::StandardDesktop().GetDesktopResolution();
  ASSERT_TRUE(size) << size.error().Message();
  const std::string chosen = Picture("chosen.jpg", 1000, 700);
  // The 1000 by 700 picture differs from the desktop size, so the size checks below show that the
  // output is scaled to the resolution.
  ASSERT_TRUE(setWallpaper(*util_, chosen, {"hostName", "instanceId"}, true, {})) << logger_->Dump();
  EXPECT_THAT(logger_->Messages(LogKind::kInfo), Contains("Success: Completed wallpaper configuration."));
  const std::string rendered = RenderedPath();
  EXPECT_EQ(::morvath::sys::wallpaper::Get(), rendered);
  auto bytes = util_->File->ReadFile(rendered);
  ASSERT_TRUE(bytes);
  auto image = DecodeJpeg(*bytes);
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(image->Width, size->Width);
  EXPECT_EQ(image->Height, size->Height);
  // White text in the column's first block, the picture's blue elsewhere.
  bool white = false;
  // Rows 50 to 68 of the rightmost 300 columns are searched for a pixel whose first three channels
  // all exceed 200, which the blue fill never reaches.
  for (int y = 50; y < 69 && !white; ++y)
    for (int x = size->Width - 300; x < size->Width; ++x) {
      // Four bytes per pixel, so column x starts at byte x * 4 of the row.
      const uint8_t* p = image->Row(y) + x * 4;
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
        white = true;
        break;
      }
    }
  EXPECT_TRUE(white);
  const uint8_t* corner = image->Row(size->Height - 1);
  // Channel 2 of the bottom-left pixel should stay near 0xA0, the third byte of the fill
  // 0x2050A0FF; the tolerance of 6 absorbs JPEG loss.
  EXPECT_NEAR(corner[2], 0xA0, 6);
  // The base copy is the chosen picture, unchanged.
  auto account = util_->User->GetCurrentUser();
  ASSERT_TRUE(account);
  // The base copy must be byte-identical to the chosen file, so the text is drawn only on the
  // rendered output.
  auto copied = util_->File->ReadFile(morvath::common::config::JoinPath({account->HomeDir, "AppData\\Local", kBaseCopyName}));
  auto original = util_->File->ReadFile(chosen);
  ASSERT_TRUE(copied && original);
  EXPECT_TRUE(*copied == *original);
}

TEST_F(WallpaperLive, APictureThatIsNoJpegLeavesTheWallpaper) {
  // The wallpaper is cleared first, so the final check for an empty value shows that the failed
  // run set nothing.
  ASSERT_TRUE(::morvath::sys::wallpaper::SetFromFile(""));
  const std::string png = dir_ + "\\chosen.png";
  // The length 16 is given explicitly because the literal contains NUL bytes, which would
  // otherwise cut the string short.
  ASSERT_TRUE(util_->File->WriteFile(png, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 0666));
  auto s = setWallpaper(*util_, png, {}, false, {});
  ASSERT_FALSE(s);
  // The message carries both context prefixes, showing that the decode error passed up through
  // rendering and setting.
  EXPECT_THAT(s.error().Message(), HasSubstr("Failed to set wallpaper: Failed to render the wallpaper: "));
  EXPECT_EQ(::morvath::sys::wallpaper::Get(), "");
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
