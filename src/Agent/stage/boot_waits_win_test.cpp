// WaitSysprep against the real registry: the test writes Windows setup's
// image state where Windows keeps it and puts back what was there before.
//
// The fakes come before <windows.h>, whose macros (StartService) would
// rename their members.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "Agent/stage/boot_waits.h"
#include "Common/win/unique_any_win.h"
#include "Sys/registry/standard_provider_win.h"

namespace morvath::agent::stage {
namespace {

using ::testing::ElementsAre;

std::optional<std::wstring> ReadImageState() {
  wchar_t buf[256];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(kSetupStateKey).c_str(), morvath::common::win::Wide(kImageStateValue).c_str(),
                     RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

bool KeyExists() {
  morvath::common::win::UniqueHkey key;
  return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(kSetupStateKey).c_str(), 0, KEY_READ, key.put()) ==
         ERROR_SUCCESS;
}

LSTATUS WriteImageState(const std::wstring& value) {
  morvath::common::win::UniqueHkey key;
  if (LSTATUS s = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(kSetupStateKey).c_str(), 0, nullptr, 0, KEY_WRITE,
                                    nullptr, key.put(), nullptr);
      s != ERROR_SUCCESS) {
    return s;
  }
  return ::RegSetValueExW(key.get(), morvath::common::win::Wide(kImageStateValue).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Holds the setup state key for the test: one test process at a time (the
// prefix is shared by every checkout), and the key and value put back as
// they were.
class SetupStateGuard {
 public:
  SetupStateGuard() : mutex_(::CreateMutexW(nullptr, FALSE, L"Local\\MorvathTestSetupState")) {
    if (mutex_) ::WaitForSingleObject(mutex_.get(), 60'000);
    keyExisted_ = KeyExists();
    old_ = ReadImageState();
  }
  ~SetupStateGuard() {
    if (old_) {
      (void)WriteImageState(*old_);  // a destructor cannot report; restoring is clean-up
    } else if (keyExisted_) {
      morvath::common::win::UniqueHkey key;
      if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(kSetupStateKey).c_str(), 0, KEY_SET_VALUE, key.put()) ==
          ERROR_SUCCESS) {
        ::RegDeleteValueW(key.get(), morvath::common::win::Wide(kImageStateValue).c_str());
      }
    } else {
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(kSetupStateKey).c_str());
    }
    if (mutex_) ::ReleaseMutex(mutex_.get());
  }
  bool KeyExisted() const { return keyExisted_; }

 private:
  morvath::common::win::UniqueHandle mutex_;
  bool keyExisted_ = false;
  std::optional<std::wstring> old_;
};

TEST(WaitSysprepOnWine, WaitsForTheImageStateInTheRegistry) {
  SetupStateGuard guard;
  testing::FakeUtil f;
  f.util.Reg = std::make_shared<morvath::sys::registry::StandardProvider>();
  auto clock = std::make_shared<testing::FakeClock>();
  f.util.Clock = clock;
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());

  // Without the key (unless this prefix has one of its own) setup has not
  // begun; then it is under way; at attempt 31 it is complete.
  const bool missing = !guard.KeyExisted();
  if (!missing) {
    ASSERT_EQ(WriteImageState(L"IMAGE_STATE_UNDEPLOYABLE"), ERROR_SUCCESS);
  }
  LSTATUS written = ERROR_SUCCESS;
  clock->onSleep = [&](int n) {
    if (n == 1) written = WriteImageState(L"IMAGE_STATE_UNDEPLOYABLE");
    if (n == 31) written = WriteImageState(L"IMAGE_STATE_COMPLETE");
  };
  WaitSysprep(f.util);
  ASSERT_EQ(written, ERROR_SUCCESS);
  EXPECT_EQ(clock->SleepCount(), 31);
  const std::string first = missing ? "registry key not present" : "SysprepState=IMAGE_STATE_UNDEPLOYABLE";
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre("Windows is being configured. '" + first + "'",
                                             "Windows sysprep configuration complete."));
  std::vector<std::string> events;
  for (const auto& e : f.evtlog->Events()) {
    events.push_back(testing::EventTypeName(e.type) + " " + std::to_string(e.id) + ": " + e.text);
  }
  const std::string reminder = "Windows is still being configured. 'SysprepState=IMAGE_STATE_UNDEPLOYABLE'";
  EXPECT_THAT(events,
              ElementsAre("Warning 202: Windows is being configured. '" + first + "'", "Warning 202: " + reminder,
                          "Information 200: Windows sysprep configuration complete."));
  EXPECT_THAT(f.logger->Messages(types::LogKind::kInfo), ::testing::Contains(reminder));
  EXPECT_TRUE(f.logger->Messages(types::LogKind::kError).empty()) << f.logger->Dump();

  // Complete already: no waiting line.
  testing::FakeUtil g;
  g.util.Reg = f.util.Reg;
  g.util.Sp = g.sp;
  ASSERT_TRUE(g.sp->OpenPort());
  WaitSysprep(g.util);
  EXPECT_THAT(g.sp->SentTexts(), ElementsAre("Windows sysprep configuration complete."));
  EXPECT_TRUE(g.clock->Sleeps().empty());
}

}  // namespace
}  // namespace morvath::agent::stage
