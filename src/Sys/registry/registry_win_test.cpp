// The registry tests against the real registry, in throw-away keys.
#include <windows.h>

#include <cstring>

#include "Common/win/unique_any_win.h"
#include "Sys/registry/standard_provider_win.h"
#include "TestSupport/registry_conformance.h"
#include "TestSupport/scratch_registry_win.h"

namespace morvath::sys::registry::conformance {
namespace {

using morvath::testing::RegistryConformance;
using morvath::testing::RegistryEnv;
using morvath::testing::RegistryEnvFactory;
using morvath::testing::RegistryEnvName;

using testing::FakeRegValue;
using testing::Hive;
using testing::ScratchRegistryKey;

using UniqueKey = morvath::common::win::UniqueHkey;

// Maps each Hive enumerator to its predefined root key; a value outside the three listed
// enumerators falls through to HKEY_LOCAL_MACHINE.
HKEY HiveKey(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine:
      return HKEY_LOCAL_MACHINE;
    case Hive::kCurrentUser:
      return HKEY_CURRENT_USER;
    case Hive::kUsers:
      return HKEY_USERS;
  }
  return HKEY_LOCAL_MACHINE;
}

// Copies the characters plus the terminating NUL, so L"ab" becomes 3 * sizeof(wchar_t) bytes.
std::vector<BYTE> StringBytes(const std::wstring& w) {
  std::vector<BYTE> out((w.size() + 1) * sizeof(wchar_t));
  std::memcpy(out.data(), w.c_str(), out.size());
  return out;
}

// Builds the raw bytes RegSetValueExW stores for each value type. A DWORD keeps only the low 32
// bits of number. A multi-string puts a NUL after each item and StringBytes adds one more, so
// {"a","b"} becomes L"a\0b\0\0". Any other type is written from bytes unchanged.
std::vector<BYTE> Encode(const FakeRegValue& v) {
  switch (v.type) {
    case kString:
    case kExpandString:
      return StringBytes(morvath::common::win::Wide(v.text));
    case kDword: {
      std::vector<BYTE> out(4);
      const uint32_t n = static_cast<uint32_t>(v.number);
      std::memcpy(out.data(), &n, 4);
      return out;
    }
    case kQword: {
      std::vector<BYTE> out(8);
      std::memcpy(out.data(), &v.number, 8);
      return out;
    }
    case kMultiString: {
      std::wstring all;
      for (const auto& s : v.strings) all += morvath::common::win::Wide(s) + L'\0';
      return StringBytes(all);  // adds the closing second NUL
    }
    default:
      return std::vector<BYTE>(v.bytes.begin(), v.bytes.end());
  }
}

// Runs the RegistryConformance suite against the live registry. It makes one scratch key per hive
// and hands out their paths through Root, so tests write only below those keys.
class RealEnv : public RegistryEnv {
 public:
  // Each scratch key is created under the usual software branch of its hive; Must stops the run if
  // any of the three cannot be made.
  RealEnv()
      : lm_(Must(ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE"))),
        cu_(Must(ScratchRegistryKey::Create(HKEY_CURRENT_USER, "Software"))),
        users_(Must(ScratchRegistryKey::Create(HKEY_USERS, ".DEFAULT\\Software"))) {}

  Provider& provider() override { return provider_; }
  std::string Root(Hive hive) override {
    switch (hive) {
      case Hive::kLocalMachine:
        return lm_.Path();
      case Hive::kCurrentUser:
        return cu_.Path();
      case Hive::kUsers:
        return users_.Path();
    }
    // Reached only for a Hive value outside the three handled cases.
    return "";
  }
  // RegCreateKeyExW also creates missing intermediate keys and opens a key that already exists.
  // UniqueKey closes the handle when it leaves scope.
  void AddKey(Hive hive, const std::string& path) override {
    UniqueKey key;
    ASSERT_EQ(::RegCreateKeyExW(HiveKey(hive), morvath::common::win::Wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                key.put(), nullptr),
              ERROR_SUCCESS)
        << path;
  }
  // Creates the key if it is missing, then writes the bytes from Encode under the value's own
  // type.
  void SetValue(Hive hive, const std::string& path, const std::string& name, const FakeRegValue& value) override {
    UniqueKey key;
    ASSERT_EQ(::RegCreateKeyExW(HiveKey(hive), morvath::common::win::Wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                key.put(), nullptr),
              ERROR_SUCCESS)
        << path;
    const auto data = Encode(value);
    ASSERT_EQ(::RegSetValueExW(key.get(), morvath::common::win::Wide(name).c_str(), 0, value.type, data.data(),
                               static_cast<DWORD>(data.size())),
              ERROR_SUCCESS)
        << name;
  }
  // Reads only from HKEY_LOCAL_MACHINE. A missing key, a missing value or a failed read all give
  // nullopt.
  std::optional<FakeRegValue> GetValue(const std::string& path, const std::string& name) override {
    UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(path).c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
      return std::nullopt;
    DWORD type = 0, size = 0;
    const std::wstring wname = morvath::common::win::Wide(name);
    // A first call with a null buffer only reports the size, so the buffer can be sized before the
    // second call fills it.
    if (::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      return std::nullopt;
    std::vector<BYTE> data(size);
    if (::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
      return std::nullopt;
    // Decoding mirrors Encode. An integer of the wrong size, or any other type, is kept as raw
    // bytes.
    FakeRegValue v{.type = type};
    if (type == kString || type == kExpandString) {
      std::wstring w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
      // Drops a single stored terminator so text matches what Encode was given.
      if (!w.empty() && w.back() == L'\0') w.pop_back();
      v.text = morvath::common::win::Narrow(w);
    } else if (type == kDword && size == 4) {
      uint32_t n;
      std::memcpy(&n, data.data(), 4);
      v.number = n;
    } else if (type == kQword && size == 8) {
      std::memcpy(&v.number, data.data(), 8);
    } else {
      v.bytes.assign(data.begin(), data.end());
    }
    return v;
  }
  bool HasKey(const std::string& path) override {
    UniqueKey key;
    // Opening with READ_CONTROL alone means true requires the key to exist and grant that one
    // right.
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(path).c_str(), 0, READ_CONTROL, key.put()) == ERROR_SUCCESS;
  }
  void DenyAccess(const std::string& path) override {
    auto st = testing::DenyRegistryKey(HKEY_LOCAL_MACHINE, path);
    ASSERT_TRUE(st) << st.error().Message();
  }

 private:
  // A gtest ASSERT cannot stop a constructor's member initializers, so a failure is recorded with
  // ADD_FAILURE and the process aborts instead.
  static ScratchRegistryKey Must(Result<ScratchRegistryKey> r) {
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      std::abort();
    }
    return std::move(*r);
  }

  StandardProvider provider_;
  ScratchRegistryKey lm_, cu_, users_;
};

// Registers the live environment under the name "Windows"; the factory builds a new RealEnv each
// time it is called.
INSTANTIATE_TEST_SUITE_P(Windows, RegistryConformance,
                         ::testing::Values(RegistryEnvFactory{"Windows", [] { return std::make_unique<RealEnv>(); }}),
                         RegistryEnvName);

// Stored strings are outside input: one without its closing NUL, or with an
// odd byte count, must be read up to its end and never beyond.
TEST(StandardProvider, ReadsStringsThatLackTheirClosingNul) {
  auto scratch = ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE");
  ASSERT_TRUE(scratch) << scratch.error().Message();
  UniqueKey key;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(scratch->Path()).c_str(), 0, KEY_SET_VALUE, key.put()),
            ERROR_SUCCESS);
  const wchar_t text[] = L"abcdef";
  // 6 * 2 bytes is exactly the six characters with no terminator, so the read must stop at the
  // data's end.
  ASSERT_EQ(::RegSetValueExW(key.get(), L"noNul", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 6 * 2),
            ERROR_SUCCESS);
  // Five bytes hold two whole wide characters and half of a third, so the read gives "ab".
  ASSERT_EQ(::RegSetValueExW(key.get(), L"odd", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 5), ERROR_SUCCESS);
  const wchar_t inner[] = L"ab\0cd";
  // Five characters with a NUL in the middle; the read stops at that NUL and gives "ab".
  ASSERT_EQ(::RegSetValueExW(key.get(), L"innerNul", 0, REG_SZ, reinterpret_cast<const BYTE*>(inner), 5 * 2),
            ERROR_SUCCESS);
  const BYTE shortDword[2] = {1, 2};
  // A two-byte DWORD must be refused, not padded or read past its end.
  ASSERT_EQ(::RegSetValueExW(key.get(), L"shortDword", 0, REG_DWORD, shortDword, 2), ERROR_SUCCESS);

  StandardProvider reg;
  auto noNul = reg.GetLocalMachineStringValue(scratch->Path(), "noNul");
  ASSERT_TRUE(noNul);
  EXPECT_EQ(noNul->Text, "abcdef");
  auto odd = reg.GetLocalMachineStringValue(scratch->Path(), "odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Text, "ab");
  auto innerNul = reg.GetLocalMachineStringValue(scratch->Path(), "innerNul");
  ASSERT_TRUE(innerNul);
  EXPECT_EQ(innerNul->Text, "ab");
  auto bad = reg.GetLocalMachineIntegerValue(scratch->Path(), "shortDword");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "DWORD value is not 4 bytes long");
}

// A NUL inside a name would address another key or value than the caller named.
TEST(StandardProvider, RefusesNamesWithNul) {
  auto scratch = ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE");
  ASSERT_TRUE(scratch);
  StandardProvider reg;
  // The length argument keeps the embedded NUL; the C-string constructor would stop after "a".
  const std::string withNul("a\0b", 3);
  auto st = reg.SetLocalMachineStringValue(scratch->Path(), withNul, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasCode(ERROR_INVALID_PARAMETER));
  // The appended NUL must make the check fail rather than open the scratch key named by the part
  // before it.
  EXPECT_FALSE(reg.LocalMachineKeyExists(scratch->Path() + withNul));
  auto names = reg.ReadLocalMachineValueNames(scratch->Path());
  ASSERT_TRUE(names);
  // Nothing was written, so the enumeration must come back empty.
  EXPECT_TRUE(names->empty());
}

// A crashed run leaves its key behind; the next run removes it, and only keys
// whose process is gone.
TEST(ScratchRegistryKey, RemovesKeysOfRunsThatDied) {
  const std::string prefix = "MorvathScratchProbe";
  // A hand-made key with the probe prefix stands for one left by an earlier run. It gets a child
  // so that removal must take subkeys too.
  const std::string stale = "SOFTWARE\\" + prefix + "-1-1-0";
  UniqueKey key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, morvath::common::win::Wide(stale + "\\child").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            ERROR_SUCCESS);
  key.reset();
  // The child is also locked, so the cleanup inside Create must still succeed on a key this
  // process was denied.
  ASSERT_TRUE(testing::DenyRegistryKey(HKEY_LOCAL_MACHINE, stale + "\\child"));
  {
    auto live = ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE", prefix);
    ASSERT_TRUE(live);
    StandardProvider reg;
    EXPECT_FALSE(reg.LocalMachineKeyExists(stale));
    // A second Create with the same prefix while live still exists must leave live in place.
    auto second = ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE", prefix);
    ASSERT_TRUE(second);
    EXPECT_TRUE(reg.LocalMachineKeyExists(live->Path()));
  }
  StandardProvider reg;
  auto names = reg.GetLocalMachineSubKeyNames("SOFTWARE");
  ASSERT_TRUE(names);
  // rfind(prefix, 0) == 0 means the name starts with prefix. Once both scratch keys are out of
  // scope, no such subkey may remain.
  for (const auto& n : *names) EXPECT_NE(n.rfind(prefix, 0), 0u) << n;
}

}  // namespace
}  // namespace morvath::sys::registry::conformance
