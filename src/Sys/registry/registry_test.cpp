/*
 * Checks the registry Provider contract as a value-parameterized suite. Each test prepares keys
 * and values directly through env_, calls the provider through reg(), and then inspects the result
 * through the environment again, so the readers are not used to check the writers. The suite is
 * instantiated here once, with FakeEnv wrapping FakeRegistry, whose per-hive root keys exist from
 * construction. The last two tests exercise the fake's own controls: scripted failures, call
 * records and write denial.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "TestSupport/registry_conformance.h"

namespace morvath::sys::registry::conformance {
namespace {

using morvath::testing::RegistryConformance;
using morvath::testing::RegistryEnv;
using morvath::testing::RegistryEnvFactory;
using morvath::testing::RegistryEnvName;

using testing::FakeRegValue;
using testing::Hive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each builder sets the value's type and fills only the member that type uses.
FakeRegValue Str(std::string s) { return FakeRegValue{.type = kString, .text = std::move(s)}; }
FakeRegValue Expand(std::string s) { return FakeRegValue{.type = kExpandString, .text = std::move(s)}; }
FakeRegValue Dword(uint32_t n) { return FakeRegValue{.type = kDword, .number = n}; }
FakeRegValue Qword(uint64_t n) { return FakeRegValue{.type = kQword, .number = n}; }
FakeRegValue Multi(std::vector<std::string> s) { return FakeRegValue{.type = kMultiString, .strings = std::move(s)}; }
FakeRegValue Binary(std::string b) { return FakeRegValue{.type = kBinary, .bytes = std::move(b)}; }

// Turns a Result or a Status into an optional error, so calls with different return types fit into
// one list of lambdas.
template <class R>
MaybeError ErrorOf(const R& result) {
  if (result.has_value()) return std::nullopt;
  return result.error();
}

// The three string readers, each with the hive it reads.
struct StringReader {
  const char* name;
  Hive hive;
  Result<StringValue> (Provider::*read)(const std::string&, const std::string&);
};
// Each reader is paired with the hive whose root key it reads.
const StringReader kStringReaders[] = {
    {"GetLocalMachineStringValue", Hive::kLocalMachine, &Provider::GetLocalMachineStringValue},
    {"GetCurrentUserStringValue", Hive::kCurrentUser, &Provider::GetCurrentUserStringValue},
    {"GetUsersStringValue", Hive::kUsers, &Provider::GetUsersStringValue},
};

TEST_P(RegistryConformance, StringReadersGiveTheStoredTextAndType) {
  struct Case {
    std::string name;
    FakeRegValue value;
  };
  // The empty name addresses the key's default value; the last case checks that non-ASCII names
  // and text survive the round trip.
  const Case cases[] = {
      {"Plain", Str("C:\\Program Files\\Talvern")},
      // Read as stored: no expansion of the reference.
      {"Expand", Expand("%SystemRoot%\\x")},
      {"Empty", Str("")},
      {"", Str("the key's default value")},
      {"Grüße-ключ-鍵", Str("Wert ✓ 🌍 ключ")},
  };
  for (const auto& reader : kStringReaders) {
    const std::string key = env_->Root(reader.hive);
    // All values are written before any is read, so a read that picked up the wrong name shows as
    // a mismatch.
    for (const auto& c : cases) env_->SetValue(reader.hive, key, c.name, c.value);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + " " + c.name);
      auto got = (reg().*reader.read)(key, c.name);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Text, c.value.text);
      // The type is passed through as stored, so the expandable string reports kExpandString.
      EXPECT_EQ(got->Type, c.value.type);
    }
  }
}

TEST_P(RegistryConformance, ReadersRefuseValuesOfOtherTypes) {
  const std::string key = Lm();
  env_->SetValue(Hive::kLocalMachine, key, "dword", Dword(1));
  env_->SetValue(Hive::kLocalMachine, key, "qword", Qword(1));
  env_->SetValue(Hive::kLocalMachine, key, "multi", Multi({"a", "b"}));
  env_->SetValue(Hive::kLocalMachine, key, "binary", Binary("\x01\x02"));
  env_->SetValue(Hive::kLocalMachine, key, "string", Str("12"));
  env_->SetValue(Hive::kLocalMachine, key, "expand", Expand("12"));

  // A wrong type is its own error, separate from a missing value, so callers cannot mistake it for
  // not-found.
  for (const char* name : {"dword", "qword", "multi", "binary"}) {
    SCOPED_TRACE(name);
    auto got = reg().GetLocalMachineStringValue(key, name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "unexpected key value type");
    EXPECT_FALSE(got.error().IsNotExist());
  }
  // A string holding digits is not parsed; only DWORD and QWORD values count as numbers.
  for (const char* name : {"string", "expand", "multi", "binary"}) {
    SCOPED_TRACE(name);
    auto got = reg().GetLocalMachineIntegerValue(key, name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "unexpected key value type");
  }
}

TEST_P(RegistryConformance, IntegerReaderWidensDwordsAndReadsQwords) {
  struct Case {
    const char* name;
    FakeRegValue value;
    uint64_t want;
  };
  // 0xFFFFFFFF widens to 4294967295 with no sign extension, and the QWORD keeps all 64 bits.
  const Case cases[] = {
      {"allBits", Dword(0xFFFFFFFFu), 4294967295u},
      {"zero", Dword(0), 0},
      {"small", Dword(7), 7},
      {"qword", Qword(0xFEDCBA9876543210ull), 0xFEDCBA9876543210ull},
  };
  for (const auto& c : cases) env_->SetValue(Hive::kLocalMachine, Lm(), c.name, c.value);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reg().GetLocalMachineIntegerValue(Lm(), c.name);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Number, c.want);
    EXPECT_EQ(got->Type, c.value.type);
  }
}

// Every operation on a missing key, and every reader of a missing value, gives
// the system's not-found error that callers test for.
TEST_P(RegistryConformance, MissingKeysAndValuesAreNotExistErrors) {
  env_->AddKey(Hive::kLocalMachine, Lm("present"));
  const std::string missingKey = Lm("absent");
  // Two levels are missing here, so the path-not-found code is covered as well as file-not-found.
  const std::string missingPath = Lm("absent\\deeper");
  const std::string present = Lm("present");
  const std::vector<std::pair<std::string, std::function<MaybeError()>>> calls = {
      {"string, missing key", [&] { return ErrorOf(reg().GetLocalMachineStringValue(missingKey, "v")); }},
      {"string, missing path", [&] { return ErrorOf(reg().GetLocalMachineStringValue(missingPath, "v")); }},
      {"string, missing value", [&] { return ErrorOf(reg().GetLocalMachineStringValue(present, "v")); }},
      {"user string, missing value",
       [&] { return ErrorOf(reg().GetCurrentUserStringValue(env_->Root(Hive::kCurrentUser), "v")); }},
      {"users string, missing key",
       [&] { return ErrorOf(reg().GetUsersStringValue(env_->Root(Hive::kUsers) + "\\absent", "v")); }},
      {"integer, missing key", [&] { return ErrorOf(reg().GetLocalMachineIntegerValue(missingKey, "v")); }},
      {"integer, missing value", [&] { return ErrorOf(reg().GetLocalMachineIntegerValue(present, "v")); }},
      {"value names", [&] { return ErrorOf(reg().ReadLocalMachineValueNames(missingKey)); }},
      {"subkey names", [&] { return ErrorOf(reg().GetLocalMachineSubKeyNames(missingKey)); }},
      {"set dword", [&] { return ErrorOf(reg().SetLocalMachineDwordValue(missingKey, "v", 1)); }},
      {"set string", [&] { return ErrorOf(reg().SetLocalMachineStringValue(missingKey, "v", "x")); }},
      {"set expand string", [&] { return ErrorOf(reg().SetLocalMachineExpandStringValue(missingPath, "v", "x")); }},
      {"delete, missing key", [&] { return ErrorOf(reg().DeleteLocalMachineSubKey(missingKey, "v")); }},
      {"delete, missing value", [&] { return ErrorOf(reg().DeleteLocalMachineSubKey(present, "v")); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    MaybeError err = call();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->IsNotExist()) << err->Message();
    // Either code is accepted; these are the two codes IsNotExist covers.
    EXPECT_TRUE(err->HasCode(kErrorFileNotFound) || err->HasCode(kErrorPathNotFound)) << err->Message();
    EXPECT_FALSE(IsAccessDenied(*err));
  }
  // The setters never create the key they were pointed at.
  EXPECT_FALSE(env_->HasKey(missingKey));
  EXPECT_FALSE(reg().LocalMachineKeyExists(missingKey));
}

TEST_P(RegistryConformance, SettersWriteTypedValuesIntoAnExistingKey) {
  const std::string key = Lm();
  ASSERT_TRUE(reg().SetLocalMachineDwordValue(key, "TypesSupported", 7));
  ASSERT_TRUE(reg().SetLocalMachineDwordValue(key, "allBits", 0xFFFFFFFFu));
  ASSERT_TRUE(reg().SetLocalMachineStringValue(key, "Grüße", "Wert ✓ 鍵"));
  ASSERT_TRUE(reg().SetLocalMachineExpandStringValue(key, "EventMessageFile", "%ProgramFiles%\\x.dll"));

  // Read back through the environment, so the stored type is checked without relying on the
  // provider's readers.
  auto v = env_->GetValue(key, "TypesSupported");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, kDword);
  EXPECT_EQ(v->number, 7u);
  v = env_->GetValue(key, "allBits");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->number, 0xFFFFFFFFu);
  v = env_->GetValue(key, "Grüße");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, kString);
  EXPECT_EQ(v->text, "Wert ✓ 鍵");
  v = env_->GetValue(key, "EventMessageFile");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, kExpandString);
  EXPECT_EQ(v->text, "%ProgramFiles%\\x.dll");

  // Round trip through the readers; overwriting replaces the type as well.
  auto n = reg().GetLocalMachineIntegerValue(key, "allBits");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Number, 4294967295u);
  // Overwriting a DWORD with a string leaves the name holding a string type.
  ASSERT_TRUE(reg().SetLocalMachineStringValue(key, "TypesSupported", "seven"));
  auto s = reg().GetLocalMachineStringValue(key, "TypesSupported");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text, "seven");
  EXPECT_EQ(s->Type, kString);
}

TEST_P(RegistryConformance, ValueNamesAreListedCompletely) {
  const std::string key = Lm();
  // An existing key without values gives an empty list, not an error.
  auto empty = reg().ReadLocalMachineValueNames(key);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) want.push_back("value" + std::to_string(i));
  want.push_back(std::string(700, 'L'));  // longer than any first guess of a buffer
  want.push_back("Grüße-鍵");
  for (const auto& n : want) env_->SetValue(Hive::kLocalMachine, key, n, Dword(1));
  // A subkey is not a value and must not appear in the list.
  env_->AddKey(Hive::kLocalMachine, Lm("notAValue"));

  auto got = reg().ReadLocalMachineValueNames(key);
  ASSERT_TRUE(got) << got.error().Message();
  // The enumeration order is the registry's own; only the set is fixed.
  std::sort(want.begin(), want.end());
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, want);
}

TEST_P(RegistryConformance, SubKeyNamesAreListedCompletelyInSortedOrder) {
  for (const char* name : {"zeta", "Alpha", "beta", "Ünïcode-鍵"}) env_->AddKey(Hive::kLocalMachine, Lm(name));
  // The grandchild and the value must both be left out: only direct subkeys are listed.
  env_->AddKey(Hive::kLocalMachine, Lm("beta\\grandchild"));
  env_->SetValue(Hive::kLocalMachine, Lm(), "notAKey", Dword(1));
  auto got = reg().GetLocalMachineSubKeyNames(Lm());
  ASSERT_TRUE(got) << got.error().Message();
  // The order is part of the contract here, not only the set of names.
  EXPECT_THAT(*got, ElementsAre("Alpha", "beta", "zeta", "Ünïcode-鍵"));

  std::vector<std::string> many;
  // The 120 names are zero-padded, so their sorted order equals creation order and the full list
  // can be compared directly.
  for (int i = 0; i < 120; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%03d", i);
    many.push_back(name);
    env_->AddKey(Hive::kLocalMachine, Lm("many\\") + name);
  }
  auto all = reg().GetLocalMachineSubKeyNames(Lm("many"));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, many);
}

TEST_P(RegistryConformance, KeyExistsOnlyForKeysThatOpen) {
  env_->AddKey(Hive::kLocalMachine, Lm("Ünïcode-鍵"));
  env_->AddKey(Hive::kLocalMachine, Lm("denied"));
  // The key exists but cannot be opened.
  env_->DenyAccess(Lm("denied"));
  EXPECT_TRUE(reg().LocalMachineKeyExists(Lm()));
  EXPECT_TRUE(reg().LocalMachineKeyExists(Lm("Ünïcode-鍵")));
  EXPECT_FALSE(reg().LocalMachineKeyExists(Lm("absent")));
  // Unreadable counts as missing.
  EXPECT_FALSE(reg().LocalMachineKeyExists(Lm("denied")));
}

TEST_P(RegistryConformance, RefusedKeysGiveAccessDenied) {
  const std::string key = Lm("denied");
  env_->AddKey(Hive::kLocalMachine, key);
  env_->SetValue(Hive::kLocalMachine, key, "v", Str("x"));
  env_->DenyAccess(key);
  // Each result must carry the access-denied code and must not also read as missing.
  auto check = [](const char* what, const auto& result) {
    MaybeError err = ErrorOf(result);
    SCOPED_TRACE(what);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(IsAccessDenied(*err)) << err->Message();
    EXPECT_FALSE(err->IsNotExist());
  };
  check("string", reg().GetLocalMachineStringValue(key, "v"));
  check("integer", reg().GetLocalMachineIntegerValue(key, "v"));
  check("value names", reg().ReadLocalMachineValueNames(key));
  check("subkey names", reg().GetLocalMachineSubKeyNames(key));
  check("set dword", reg().SetLocalMachineDwordValue(key, "v", 1));
  check("set expand", reg().SetLocalMachineExpandStringValue(key, "v", "x"));
  check("delete", reg().DeleteLocalMachineSubKey(key, "v"));
  // CreateSubKey prefixes its error with the open step's message but keeps the system code.
  auto created = reg().CreateSubKey(key, "child");
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().Message(), StartsWith("Failed to open registry key: "));
  EXPECT_TRUE(IsAccessDenied(created.error()));
}

TEST_P(RegistryConformance, CreateSubKeyCreatesOnceAndReportsAnExistingKey) {
  const std::string parent = Lm();
  ASSERT_TRUE(reg().CreateSubKey(parent, "Talvern Morvath"));
  EXPECT_TRUE(env_->HasKey(parent + "\\Talvern Morvath"));
  ASSERT_TRUE(reg().CreateSubKey(parent, "Ünïcode-鍵"));
  EXPECT_TRUE(reg().LocalMachineKeyExists(parent + "\\Ünïcode-鍵"));

  env_->SetValue(Hive::kLocalMachine, parent + "\\Talvern Morvath", "kept", Dword(42));
  // The existing key is reported as an error and left untouched, its values included.
  auto again = reg().CreateSubKey(parent, "Talvern Morvath");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "'" + parent + "\\Talvern Morvath' registry key already exists.");
  auto kept = env_->GetValue(parent + "\\Talvern Morvath", "kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->number, 42u);

  // A missing parent fails at the open step with a not-found error, and the parent is not created
  // along the way.
  auto orphan = reg().CreateSubKey(Lm("absent"), "child");
  ASSERT_FALSE(orphan);
  EXPECT_THAT(orphan.error().Message(), StartsWith("Failed to open registry key: "));
  EXPECT_TRUE(orphan.error().IsNotExist());
  EXPECT_FALSE(env_->HasKey(Lm("absent")));
}

TEST_P(RegistryConformance, DeleteRemovesTheValueAndNeverASubkey) {
  const std::string key = Lm();
  env_->SetValue(Hive::kLocalMachine, key, "gone", Str("x"));
  env_->SetValue(Hive::kLocalMachine, key, "stays", Str("y"));
  env_->AddKey(Hive::kLocalMachine, Lm("child"));

  ASSERT_TRUE(reg().DeleteLocalMachineSubKey(key, "gone"));
  EXPECT_FALSE(env_->GetValue(key, "gone"));
  EXPECT_TRUE(env_->GetValue(key, "stays"));

  // A subkey's name is not a value name, so the delete finds nothing and the subkey stays.
  auto subkey = reg().DeleteLocalMachineSubKey(key, "child");
  ASSERT_FALSE(subkey);
  EXPECT_TRUE(subkey.error().IsNotExist());
  EXPECT_TRUE(env_->HasKey(Lm("child")));
}

// ---------------------------------------------------------------- the fake

class FakeEnv : public RegistryEnv {
 public:
  // Creates each hive's root key, so every test starts with an existing, empty key to work in.
  FakeEnv() {
    for (Hive h : {Hive::kLocalMachine, Hive::kCurrentUser, Hive::kUsers}) fake_.AddKey(Root(h), h);
  }
  Provider& provider() override { return fake_; }
  std::string Root(Hive hive) override {
    switch (hive) {
      case Hive::kLocalMachine:
        return "SOFTWARE\\MorvathTest";
      case Hive::kCurrentUser:
        return "Software\\MorvathTest";
      case Hive::kUsers:
        return ".DEFAULT\\Software\\MorvathTest";
    }
    // Reached only for a Hive value outside the three cases above.
    return "";
  }
  void AddKey(Hive hive, const std::string& path) override { fake_.AddKey(path, hive); }
  void SetValue(Hive hive, const std::string& path, const std::string& name, const FakeRegValue& value) override {
    fake_.SetValue(path, name, value, hive);
  }
  std::optional<FakeRegValue> GetValue(const std::string& path, const std::string& name) override {
    return fake_.GetValue(path, name);
  }
  bool HasKey(const std::string& path) override { return fake_.HasKey(path); }
  void DenyAccess(const std::string& path) override { fake_.DenyAccess(path); }

 private:
  testing::FakeRegistry fake_;
};

// Runs the whole suite once, under the name "Fake".
INSTANTIATE_TEST_SUITE_P(Fake, RegistryConformance,
                         ::testing::Values(RegistryEnvFactory{"Fake", [] { return std::make_unique<FakeEnv>(); }}),
                         RegistryEnvName);

// ---------------------------------------------------------------- the fake's own controls

TEST(FakeRegistry, RecordsCallsAndFailsOperationsOnRequest) {
  testing::FakeRegistry fake;
  fake.AddKey("SOFTWARE\\A");
  ASSERT_TRUE(fake.SetLocalMachineDwordValue("SOFTWARE\\A", "n", 5));
  // The scripted failure stops the write, so the stored value stays 5.
  fake.FailOperation("SetLocalMachineDwordValue", Error("injected"));
  auto failed = fake.SetLocalMachineDwordValue("SOFTWARE\\A", "n", 6);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "injected");
  EXPECT_EQ(fake.GetValue("SOFTWARE\\A", "n")->number, 5u);
  fake.FailOperation("LocalMachineKeyExists", Error("injected"));
  // A scripted failure of the existence check reads as false, the same as a missing key.
  EXPECT_FALSE(fake.LocalMachineKeyExists("SOFTWARE\\A"));

  // The failed call is still recorded, with its value kept as text.
  auto calls = fake.Calls("SetLocalMachineDwordValue");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key, "SOFTWARE\\A");
  EXPECT_EQ(calls[0].name, "n");
  EXPECT_EQ(calls[0].value, "5");
  EXPECT_EQ(calls[1].value, "6");

  // A failure scripted for one key path holds for that key, in any letter case, and no other.
  fake.FailOperation("LocalMachineKeyExists", std::nullopt);
  fake.AddKey("SOFTWARE\\B");
  fake.FailOperationOn("LocalMachineKeyExists", "software\\a", Error("injected"));
  EXPECT_FALSE(fake.LocalMachineKeyExists("SOFTWARE\\A"));
  EXPECT_TRUE(fake.LocalMachineKeyExists("SOFTWARE\\B"));
}

TEST(FakeRegistry, DenyWriteKeepsReadsWorking) {
  testing::FakeRegistry fake;
  fake.SetString("SOFTWARE\\A", "s", "x");
  // DenyWrite refuses writes only: reads and the existence check still succeed, and key paths and
  // value names match in any letter case.
  fake.DenyWrite("SOFTWARE\\A");
  EXPECT_TRUE(fake.GetLocalMachineStringValue("SOFTWARE\\A", "s"));
  EXPECT_TRUE(fake.LocalMachineKeyExists("software\\a"));
  auto st = fake.SetLocalMachineStringValue("SOFTWARE\\A", "s", "y");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAccessDenied(st.error()));
  EXPECT_EQ(fake.GetValue("SOFTWARE\\A", "S")->text, "x");
}

}  // namespace
}  // namespace morvath::sys::registry::conformance
