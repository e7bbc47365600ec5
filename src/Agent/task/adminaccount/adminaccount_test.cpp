/*
 * Tests the setAdminAccount task, first through its pure rules (user-name and password-field
 * validation, input parsing with line and column positions, type codes, WMI object paths), then
 * end to end on a fake machine. The AdminAccountTest fixture seeds the fakes with two accounts, a
 * computer name and an open serial port, and sends telemetry to a separate fake file system. Run
 * writes the agent configuration, builds the task from the same inputs with InitializeAdminAccount
 * and executes it. Assertions then read back WMI method calls, console texts, the credentials
 * record, the rewritten configuration and the telemetry code. Table tests call Reset before each
 * case so every case starts with fresh fakes and an empty telemetry log.
 */
#include "Agent/task/adminaccount/adminaccount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Agent/stage/loader.h"
#include "Common/config/paths.h"
#include "Common/schema/schema.h"
#include "Sys/encryption/base64.h"
#include "Sys/encryption/ssh_key.h"
#include "Sys/password/password.h"
#include "Telemetry/private/telemetry_logger.h"
#include "TestSupport/crypto_fixtures.h"
#include "TestSupport/fake_environment.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::adminaccount {
namespace {

using morvath::testing::FakeFileSystem;
using morvath::testing::FakeRunner;
using morvath::testing::FakeUtil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using types::LogKind;

// The telemetry directory and log sit on telemetryFs_, apart from the fake machine's files;
// TelemetryCode reads the log back from there.
constexpr const char* kTelemetryDir = R"(C:\telemetry)";
constexpr const char* kTelemetryLog = R"(C:\telemetry\telemetry.log)";
// A password that passes the validity rules; it contains "mango", which the "password holds the
// name" case uses as the account name to get it refused.
constexpr const char* kStaticPassword = "Qx7!mango-River";

// ---------------------------------------------------------------- rules

TEST(ValidUsernameTest, LengthReservedNamesAndCharacters) {
  // An empty error means the name must be accepted; otherwise the whole message must match.
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"Administrator", ""},
      {"Talvern Admin", ""},
      {"COM10", ""},
      {"LPT", ""},
      {"xCON", ""},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'),
       "Username cannot be longer than 255 characters. Invalid username: " + std::string(256, 'a')},
      {"con", "Username cannot contain reserved strings. Invalid username: con"},
      {"Lpt9", "Username cannot contain reserved strings. Invalid username: Lpt9"},
      {"COM1", "Username cannot contain reserved strings. Invalid username: COM1"},
      {"nul", "Username cannot contain reserved strings. Invalid username: nul"},
      {"a%b", "Username can't contain special characters. Invalid username: a%b"},
  };
  // "COM10", "LPT" and "xCON" pass because reserved names match only the whole name; 255 bytes
  // pass and 256 fail on length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidUsername(c.name);
    // When a failure is expected, an accepted name yields "" and shows as a mismatch against the
    // expected message.
    if (c.error.empty())
      EXPECT_TRUE(st) << st.error().Message();
    else
      EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  // Pins the set at 17 so that adding or dropping a character from the constant is noticed.
  EXPECT_EQ(kForbiddenUsernameCharacters.size(), 17u);
  // Each character is placed mid-name ("@" gives "adm@in"), so the check must scan the whole name,
  // not only its ends.
  for (char c : kForbiddenUsernameCharacters) {
    const std::string name = std::string("adm") + c + "in";
    EXPECT_FALSE(ValidUsername(name)) << name;
  }
}

// Fields are written in declaration order: Type, Data, EncryptedData, DecryptionKeyPath. "random"
// and "doNothing" ignore leftovers, while "static" and "encrypted" refuse each other's fields. The
// type is compared case-sensitively, so "Static" fails.
TEST(ValidateAdminPasswordConfigTest, FieldsMustAgreeWithTheType) {
  struct Case {
    PasswordConfig config;
    std::string error;
  } cases[] = {
      {{"random", "", "", ""}, ""},
      {{"random", "leftover", "x", "y"}, ""},
      {{"doNothing", "leftover", "", ""}, ""},
      {{"static", kStaticPassword, "", ""}, ""},
      {{"static", "", "", ""}, "Password type is static, password cannot be empty"},
      {{"static", "weakpassword", "", ""}, "Invalid administrator password"},
      {{"static", kStaticPassword, "abc", ""},
       "Found unexpected encrypted password when password type is set to static."},
      {{"static", kStaticPassword, "", "C:\\k.pem"},
       "Found unexpected decryption key path when password type is set to static."},
      {{"encrypted", "", "abc", "C:\\k.pem"}, ""},
      {{"encrypted", "x", "abc", "C:\\k.pem"},
       "Found unexpected static password when password type is set to encrypted."},
      {{"encrypted", "", "", "C:\\k.pem"}, "Password type is encrypted, encrypted password cannot be empty"},
      {{"encrypted", "", "abc", ""}, "Password type is encrypted, decryption key path cannot be empty"},
      {{"Static", kStaticPassword, "", ""}, "Admin password type is not valid."},
      {{"", "", "", ""}, "Admin password type is not valid."},
  };
  for (const auto& c : cases) {
    // The four fields joined with "/" identify the failing case.
    SCOPED_TRACE(c.config.Type + "/" + c.config.Data + "/" + c.config.EncryptedData + "/" + c.config.DecryptionKeyPath);
    auto st = ValidateAdminPasswordConfig(c.config);
    // A passing config maps to "", matching the cases that expect success.
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

TEST(InitializeAdminAccountTest, ChecksInOrder) {
  // One FakeUtil serves every case, since only construction runs here.
  FakeUtil f;
  struct Case {
    std::string inputs;
    std::string error;
  } cases[] = {
      {"name: Talvern\npassword:\n  type: random\n", ""},
      {"password:\n  type: doNothing\nunknown: 1\n", ""},
      {"name: [a]\npassword:\n  type: random\n", "yaml: line 1, column 7: cannot unmarshal a sequence into a text"},
      // A password written in place of its mapping never shows in the error.
      {"password: Qx7!mango-River\n", "yaml: line 1, column 11: cannot unmarshal a scalar into a mapping"},
      // Each error names the place of what it is about.
      {"name: con\npassword:\n  type: random\n", "Invalid administrator username (line 1, column 7)"},
      {"name: a/b\n", "Invalid administrator username (line 1, column 7)"},
      {"name: Talvern\n", "No password type provided for setAdminAccount task (line 1, column 1)"},
      {"password:\n  Type: random\n", "No password type provided for setAdminAccount task (line 2, column 3)"},
      {"", "No password type provided for setAdminAccount task"},
      {"password:\n  type: encrypted\n  data: x\n  encryptedData: abc\n  decryptionKeyPath: C:\\k.pem\n",
       "Found unexpected static password when password type is set to encrypted. (line 2, column 3)"},
      {"password:\n  type: static\n  data: Qx7!mango-River\n  decryptionKeyPath: C:\\k.pem\n",
       "Found unexpected decryption key path when password type is set to static. (line 2, column 3)"},
      {"password:\n  type: static\n", "Password type is static, password cannot be empty (line 2, column 3)"},
      // A type not accepted is named, with the accepted ones and the one meant.
      {"password:\n  type: sometimes\n",
       "Admin password type is not valid. The type is \"sometimes\"; the accepted types are \"random\", \"static\", "
       "\"encrypted\", \"doNothing\". (line 2, column 9)"},
      {"password:\n  type: Random\n",
       "Admin password type is not valid. The type is \"Random\"; the accepted types are \"random\", \"static\", "
       "\"encrypted\", \"doNothing\". (line 2, column 9; did you mean \"random\"?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs);
    // Parsing and validation only; Execute is never called.
    auto tasks = InitializeAdminAccount(c.inputs, f.util);
    if (!c.error.empty()) {
      ASSERT_FALSE(tasks);
      EXPECT_EQ(tasks.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(tasks) << tasks.error().Message();
    // A valid entry yields exactly one task.
    ASSERT_EQ(tasks->size(), 1u);
  }
}

// Matching is exact, so "Random" falls to the catch-all 30.
TEST(PasswordTypeCodeTest, Codes) {
  EXPECT_EQ(PasswordTypeCode("random"), 0);
  EXPECT_EQ(PasswordTypeCode("static"), 10);
  EXPECT_EQ(PasswordTypeCode("doNothing"), 20);
  EXPECT_EQ(PasswordTypeCode("encrypted"), 40);
  EXPECT_EQ(PasswordTypeCode("Random"), 30);
}

// Both keys are quoted, and inside a value a quote or backslash gets a backslash before it: A"B
// becomes "A\"B" and C\D becomes "C\\D".
TEST(UserAccountObjectPathTest, QuotesBothKeys) {
  EXPECT_EQ(UserAccountObjectPath("TALVERN-01", "Administrator"),
            R"(\\.\root\cimv2:Win32_UserAccount.Domain="TALVERN-01",Name="Administrator")");
  // Neither can hold these characters; should one ever, it stays inside its quotes.
  EXPECT_EQ(UserAccountObjectPath("A\"B", "C\\D"), R"(\\.\root\cimv2:Win32_UserAccount.Domain="A\"B",Name="C\\D")");
}

// ---------------------------------------------------------------- Execute

class AdminAccountTest : public ::testing::Test {
 protected:
  // A new process's telemetry: no writer, not finalized.
  void FreshTelemetry() {
    // Ends the current telemetry scope before a new one starts, so the next case has no writer and
    // is not finalized.
    telemetry_.reset();
    telemetry_.emplace();
  }
  // Engaged at construction, so every test begins inside its own telemetry scope.
  std::optional<morvath::telemetry::private_::ScopedTelemetry> telemetry_{std::in_place};

  // Telemetry writes to kTelemetryLog on telemetryFs_. WMI lists a Guest account and the built-in
  // Administrator, whose SID ends in the well-known 500. The task finds its current account name
  // among these rows.
  void SetUp() override {
    // The directory must exist before InitializeTelemetry can open its log.
    telemetryFs_.AddDir(kTelemetryDir);
    ASSERT_TRUE(telemetry::private_::InitializeTelemetry(telemetryFs_, nullptr, runtime_, kTelemetryLog));

    f().wmi->Backend().SetRows(
        "Win32_UserAccount",
        {Value::MakeObject({{"Name", Value::String("Guest")}, {"SID", Value::String("S-1-5-21-11-22-33-501")}}),
         Value::MakeObject(
             {{"Name", Value::String("Administrator")}, {"SID", Value::String("S-1-5-21-11-22-33-500")}})});
    // Connects the fake serial port to Util so console lines are recorded through SentTexts and
    // Lines.
    f().util.Sp = f().sp;
    // The port starts open; one case closes it and makes reopening fail.
    ASSERT_TRUE(f().sp->OpenPort());
    // The NetBIOS name forms the Domain key of the account's object path and is the server under
    // which PasswordOf looks up passwords.
    f().wmi->Backend().SetRows("Win32_ComputerSystem", {Value::MakeObject({{"Name", Value::String(server_)}})});
  }

  // Prefixes every line with n spaces and ends each with a newline. "a\nb\n" with n = 2 gives "
  // a\n  b\n", and a trailing newline adds no blank line because the loop stops at the end of the
  // text.
  static std::string Indent(const std::string& yaml, size_t n) {
    std::string out, pad(n, ' ');
    size_t start = 0;
    while (start < yaml.size()) {
      size_t end = yaml.find('\n', start);
      // Takes the last line even when the text does not end in a newline.
      if (end == std::string::npos) end = yaml.size();
      out += pad + yaml.substr(start, end - start) + "\n";
      start = end + 1;
    }
    return out;
  }

  // agent-config.yml naming the task with these inputs in "preReady", beside another task.
  void WriteConfig(const std::string& inputs) {
    f().file->AddFile(morvath::common::config::Paths().AgentConfigPath,
                      "version: 1.0\nconfig:\n  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n"
                      "        inputs:\n" +
                          Indent(inputs, 10) + "      - task: setHostName\n");
  }

  // The constructor's inputs are the configuration's, as the loader passes them.
  Result<TaskStatus> Run(const std::string& inputs, bool writeConfig = true) {
    // With false, the test supplies its own file, or none at all, which makes every configuration
    // rewrite fail.
    if (writeConfig) WriteConfig(inputs);
    // The constructor gets the same text the file holds, as the loader would pass it.
    auto tasks = InitializeAdminAccount(inputs, f().util);
    // The "constructor: " prefix separates construction failures from Execute failures.
    if (!tasks) return Fail(Errorf("constructor: %w", tasks.error()));
    // The only task built from the entry runs from Pending in the PreReady stage.
    return tasks->front()->Execute(f().util, TaskStatus::Pending, Stage::PreReady);
  }

  // The task's inputs as the configuration file now holds them.
  Value EntryInputs() {
    auto bytes = f().file->Contents(morvath::common::config::Paths().AgentConfigPath);
    // Returning a string Value instead of failing keeps comparisons against expected objects
    // readable.
    if (!bytes) return Value::String("<no file>");
    auto doc = morvath::common::schema::ParseDocument(*bytes);
    if (!doc) return Value::String(doc.error().Message());
    // The first stage's first task, which is setAdminAccount in every file these tests write.
    return doc->Configurations.at(0).Tasks.at(0).Inputs;
  }
  // Builds the expected inputs after scrubbing: a name key only when the name is non-empty, and a
  // password mapping holding only its type. Equality therefore also proves the data, ciphertext
  // and key-path fields are gone.
  static Value Inputs(std::string name, std::string type) {
    Value::Object password{{"type", Value::String(std::move(type))}};
    Value::Object o;
    if (!name.empty()) o.emplace_back("name", Value::String(std::move(name)));
    o.emplace_back("password", Value::MakeObject(std::move(password)));
    return Value::MakeObject(std::move(o));
  }

  // The whole public configuration loads again, as at the next boot.
  Status FreshLoad() {
    // Registers constructors for both task names the written files use; setHostName gets a stub
    // returning an empty list.
    morvath::agent::stage::ScopedTaskConstructors constructors(
        {{"setAdminAccount", InitializeAdminAccount},
         {"setHostName", [](const TaskInputs&, Util&) { return Result<TaskList>(TaskList{}); }}});
    morvath::agent::stage::StageTaskTable tasks;
    // Reads the configuration again from the fake file system, as the next boot would.
    auto doc = morvath::agent::stage::getPublicConfig(f().util);
    if (!doc) return Fail(doc.error());
    // Each entry goes through its constructor again, so a scrubbed entry must still pass
    // InitializeAdminAccount's validation.
    return morvath::agent::stage::InitializeTasks(*doc, morvath::agent::stage::PublicSource, f().util,
                                                  EnvironmentExpansion{}, tasks);
  }

  std::string TelemetryCode() {
    const std::string text = telemetryFs_.Contents(kTelemetryLog).value_or("");
    std::smatch m;
    // Compiled once and shared across calls.
    static const std::regex re(R"re(\{"Name":"AdminPasswordTypeCode","Value":"(\d*)"\})re");
    return std::regex_search(text, m, re) ? m[1].str() : "<none>";
  }

  std::vector<std::string> PortTexts() { return f().sp->SentTexts(); }

  // Whether a secret shows anywhere but the password console line: log
  // lines, console lines, event log entries, program arguments.
  void ExpectNowhere(const std::string& secret) {
    // Checks the logger, both the port text and the log text of every console line, and every
    // argument of every program run.
    EXPECT_FALSE(f().logger->ContainsAny(secret)) << f().logger->Dump();
    for (const auto& line : f().sp->Lines()) {
      EXPECT_THAT(line.PortText, ::testing::Not(HasSubstr(secret)));
      EXPECT_THAT(line.LogText, ::testing::Not(HasSubstr(secret)));
    }
    for (const auto& c : f().runner->Calls())
      for (const auto& a : c.Args) EXPECT_THAT(a, ::testing::Not(HasSubstr(secret)));
    // The event log must be empty whether or not it would contain the secret.
    EXPECT_TRUE(f().evtlog->Events().empty());
  }

  // Counts writes to the agent configuration only, not other files.
  int ConfigWrites() {
    int n = 0;
    for (const auto& c : f().file->Calls())
      if (c.Op == "WriteFile" && c.Path == morvath::common::config::Paths().AgentConfigPath) ++n;
    return n;
  }

  // Outlives Reset, which replaces only fake_; Reset empties the log instead.
  FakeFileSystem telemetryFs_;
  morvath::testing::FakeRuntime runtime_;
  FakeUtil& f() { return *fake_; }
  // A fresh machine and telemetry record, for one case of a table.
  void Reset() {
    // Telemetry is renewed first, then the machine, then SetUp seeds the new fakes and initializes
    // telemetry against the emptied log.
    FreshTelemetry();
    fake_.emplace();
    // Empties the log so TelemetryCode sees only this case's record.
    telemetryFs_.AddFile(kTelemetryLog, "");
    SetUp();
  }

  std::optional<FakeUtil> fake_{std::in_place};
  // The NetBIOS name; the DNS host name the user provider knows differs.
  std::string server_ = "TALVERN-01";
};

// doNothing renames through WMI, shows only the name, and touches neither the password, programs
// nor metadata. The credentials record keeps the name with an empty password. Telemetry reads 20:
// status 0 plus type code 20.
TEST_F(AdminAccountTest, DoNothingRenamesAndShowsTheNameOnly) {
  auto st = Run("name: Talvern\npassword:\n  type: doNothing\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, TaskStatus::Success);

  auto methods = f().wmi->Backend().Methods();
  ASSERT_EQ(methods.size(), 1u);
  // The object path is keyed by the current name from the account rows and by server_, not by the
  // new name.
  EXPECT_EQ(methods[0].objectPath, UserAccountObjectPath(server_, "Administrator"));
  EXPECT_EQ(methods[0].method, "Rename");
  EXPECT_THAT(methods[0].args, ElementsAre(Value::String("Talvern")));

  EXPECT_THAT(PortTexts(), ElementsAre("Username: Talvern"));
  EXPECT_TRUE(
      f().logger->Contains(LogKind::kInfo, "Password type set to DoNothing. No changes performed on password."));
  EXPECT_EQ(f().user->Count("SetPassword"), 0u);
  EXPECT_TRUE(f().runner->Calls().empty());
  EXPECT_TRUE(f().imds->Calls.empty());
  EXPECT_EQ(f().creds->Get(), std::make_pair(std::string("Talvern"), std::string()));
  EXPECT_EQ(EntryInputs(), Inputs("Talvern", "doNothing"));
  // The entry is written once even though its inputs were already doNothing.
  EXPECT_EQ(ConfigWrites(), 1);
  EXPECT_EQ(TelemetryCode(), "20");
  EXPECT_EQ(f().logger->Count(LogKind::kError), 0u) << f().logger->Dump();
}

// With no name, Rename still runs, with the current name, and the entry gains no name key.
TEST_F(AdminAccountTest, EmptyNameKeepsTheAccountsName) {
  auto st = Run("password:\n  type: doNothing\n");
  ASSERT_TRUE(st) << st.error().Message();
  auto methods = f().wmi->Backend().Methods();
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_EQ(methods[0].objectPath, UserAccountObjectPath(server_, "Administrator"));
  EXPECT_THAT(methods[0].args, ElementsAre(Value::String("Administrator")));
  EXPECT_THAT(PortTexts(), ElementsAre("Username: Administrator"));
  EXPECT_EQ(EntryInputs(), Inputs("", "doNothing"));
}

// The static password lands on Talvern under the NetBIOS name, and net.exe sets the account flags
// in one call. The entry is scrubbed to doNothing. Telemetry reads 10: status 0 plus code 10. The
// fake metadata holds no key, so only the name is shown.
TEST_F(AdminAccountTest, StaticSetsPasswordAndFlagsThenLeavesTheConfigurationAlone) {
  auto st = Run("name: Talvern\npassword:\n  type: static\n  data: Qx7!mango-River\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, TaskStatus::Success);

  EXPECT_EQ(f().user->PasswordOf(server_, "Talvern"), kStaticPassword);
  auto net = f().runner->CallsOf("Output");
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].Path, morvath::common::config::Paths().NetExe);
  // The program path itself comes first among the arguments.
  EXPECT_THAT(net[0].Args, ElementsAre(morvath::common::config::Paths().NetExe, "user", "Talvern", "/ACTIVE:YES", "/LOGONPASSWORDCHG:NO",
                                       "/EXPIRES:NEVER", "/PASSWORDREQ:YES"));
  EXPECT_EQ(f().creds->Get(), std::make_pair(std::string("Talvern"), std::string(kStaticPassword)));
  EXPECT_EQ(EntryInputs(), Inputs("Talvern", "doNothing"));
  EXPECT_EQ(TelemetryCode(), "10");
  // No key pair: the name only.
  EXPECT_THAT(PortTexts(), ElementsAre("Username: Talvern"));
  EXPECT_TRUE(f().logger->Contains(LogKind::kInfo,
                                   "The instance was launched without a public key. Unable to encrypt the password."));
  // Metadata is asked exactly once, for the key path.
  EXPECT_THAT(f().imds->Calls, ElementsAre("GetMetaData public-keys/0/openssh-key"));
  ExpectNowhere(kStaticPassword);
  // The scrubbed entry loads again at the next boot.
  EXPECT_TRUE(FreshLoad());
}

// The metadata service's 404 may come with a body; it still means no key pair.
TEST_F(AdminAccountTest, NotFoundWithABodyMeansNoKeyPair) {
  // Answers status 404 with an HTML body; the status alone decides that no key pair exists, so the
  // run succeeds with the name only.
  class NotFoundWithBody : public morvath::testing::FakeImds {
   public:
    morvath::sys::imds::TextReply GetMetaData(const std::string&) override {
      morvath::sys::imds::TextReply r;
      r.Value = "<html>404 - Not Found</html>";
      r.Resp = morvath::sys::imds::Response{404};
      return r;
    }
  };
  // Replaces only Util's metadata client; f().imds stays the default fake and is unused here.
  f().util.Imds = std::make_shared<NotFoundWithBody>();
  auto st = Run("name: Talvern\npassword:\n  type: random\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(f().logger->Contains(LogKind::kInfo,
                                   "The instance was launched without a public key. Unable to encrypt the password."));
  EXPECT_THAT(PortTexts(), ElementsAre("Username: Talvern"));
}

// The generated password is 32 characters long and passes ValidPassword for the name. The entry
// keeps "random" because it holds no secret. Telemetry reads 0: status 0 plus code 0.
TEST_F(AdminAccountTest, RandomKeepsItsTypeAndSetsAStrongPassword) {
  auto st = Run("name: Talvern\npassword:\n  type: random\n");
  ASSERT_TRUE(st) << st.error().Message();
  auto set = f().user->PasswordOf(server_, "Talvern");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 32u);
  EXPECT_TRUE(morvath::sys::password::ValidPassword("Talvern", *set));
  EXPECT_EQ(f().creds->Get().second, *set);
  EXPECT_EQ(EntryInputs(), Inputs("Talvern", "random"));
  EXPECT_EQ(ConfigWrites(), 1);
  EXPECT_EQ(TelemetryCode(), "0");
  ExpectNowhere(*set);
}

// A random password is known only through its console line: whatever keeps
// that line from being made leaves the account as it was.
TEST_F(AdminAccountTest, RandomPasswordIsNotSetUnlessItCanBeShown) {
  const std::string keyPath(kPublicKeyMetadataPath);
  // A 1024-bit RSA key, so that only the port can fail in the last case.
  const std::string rsaKey(morvath::testing::cryptofixtures::kRsa1024Ssh);
  // A 256-bit modulus: a sound key line, but too short to carry 32 characters.
  const std::string smallKey =
      "ssh-rsa " + morvath::sys::encryption::Base64Encode(morvath::sys::encryption::MarshalSshRsaPublicKey(
                       {"\xC1" + std::string(31, '\x55'), std::string("\x01\x00\x01", 3)}));
  // error is a prefix of the returned message; an empty loggedError skips the check on error
  // lines.
  struct Case {
    std::string name;
    std::function<void(FakeUtil&)> setUp;
    std::string error;        // the returned error starts with it
    std::string loggedError;  // an Error line that starts with it
  } cases[] = {
      {"metadata answers 500",
       [&](FakeUtil& f) {
         // A 500 is a failure, unlike 404, which means no key pair.
         f.imds->MetaDataErrors.emplace(
             keyPath, Error("The metadata request failed: The metadata request returned non-200 response: 500"));
       },
       "The metadata request failed: The metadata request returned non-200 response: 500",
       "Failed to get public key from metadata: The metadata request failed: "},
      {"ed25519 key pair",
       [&](FakeUtil& f) { f.imds->MetaData[keyPath] = std::string(morvath::testing::cryptofixtures::kEd25519Ssh); },
       "SSH public key from metadata at 'public-keys/0/openssh-key' isn't an RSA key.", ""},
      {"key does not parse", [&](FakeUtil& f) { f.imds->MetaData[keyPath] = "not-a-key"; },
       "Failed to parse SSH public key from metadata at 'public-keys/0/openssh-key': ", ""},
      {"key too short for the password", [&](FakeUtil& f) { f.imds->MetaData[keyPath] = smallKey; },
       "Failed to encrypt password: ", "Failed to output password to console: Failed to encrypt password: "},
      {"console port cannot be opened",
       [&](FakeUtil& f) {
         // A valid key, so only the port can fail.
         f.imds->MetaData[keyPath] = rsaKey;
         // Closing first makes the task's own OpenPort call reach the injected failure.
         ASSERT_TRUE(f.sp->ClosePort());
         f.sp->FailOperation("OpenPort", Error("port in use"));
       },
       "Cannot open the serial console to show the password: port in use", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset comes before setUp so each case changes fresh fakes.
    Reset();
    c.setUp(f());

    auto st = Run("name: Talvern\npassword:\n  type: random\n");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.error));
    if (!c.loggedError.empty()) {
      EXPECT_THAT(f().logger->Messages(LogKind::kError), ::testing::Contains(::testing::StartsWith(c.loggedError)));
    }
    // The key is fetched and the password encrypted before the rename and the password step. A
    // failure there leaves the account untouched and shows nothing on the console.
    EXPECT_EQ(f().user->Count("SetPassword"), 0u);
    EXPECT_TRUE(f().wmi->Backend().Methods().empty()) << "renamed";
    EXPECT_TRUE(f().runner->Calls().empty());
    EXPECT_THAT(PortTexts(), IsEmpty());
    // "2" is kSystemStepFailed plus the random code 0.
    EXPECT_EQ(TelemetryCode(), "2");
    EXPECT_EQ(EntryInputs(), Inputs("Talvern", "random"));
    // Whatever the credentials record holds as the password must not appear anywhere.
    ExpectNowhere(f().creds->Get().second);
  }
}

// Every failure leaves an entry that loads at the next boot;
// the status reaches telemetry once per run.
TEST_F(AdminAccountTest, FailuresReportTheirStatusAndLeaveALoadableConfiguration) {
  // Telemetry is the status plus the type code: "12" is 2 + 10, "44" is decryption failure 4 + 40,
  // "3" is 3 + 0, and "11" is 1 + 10. The metadata cases read "10" because the password was
  // already set, even though the run returns an error.
  const std::string staticInputs = "name: Talvern\npassword:\n  type: static\n  data: Qx7!mango-River\n";
  const std::string netExe = morvath::common::config::Paths().NetExe;
  struct Case {
    std::string name;
    std::string inputs;
    std::function<void(FakeUtil&)> setUp;
    std::string error;  // the returned error starts with it
    std::string telemetry;
    std::vector<std::string> port;
    std::string loggedError;  // an Error line that contains it
  } cases[] = {
      {"administrator lookup",
       staticInputs,
       [](FakeUtil& f) { f.wmi->Backend().FailQuery("Win32_UserAccount", Error("WMI is down")); },
       "Failed to retrieve administrator account: WMI is down",
       "12",
       {},
       "Failed to retrieve administrator account: WMI is down"},
      {"decryption",
       "name: Talvern\npassword:\n  type: encrypted\n  encryptedData: c2VjcmV0\n  decryptionKeyPath: "
       "C:\\keys\\gone.pem\n",
       nullptr,
       "Failed to decrypt encrypted password: ",
       "44",
       {},
       ""},
      {"name refused",
       "name: Talvern\npassword:\n  type: random\n",
       [](FakeUtil& f) { EXPECT_TRUE(f.creds->Preset("con", "")); },
       "Invalid username. Abort setting username and password. Username cannot contain reserved strings. Invalid "
       "username: con",
       "3",
       {"Message: Invalid administrator username: con"},
       "Failed to set admin username correctly."},
      {"password holds the name",
       "name: mango\npassword:\n  type: static\n  data: Qx7!mango-River\n",
       nullptr,
       "Invalid password. Abort setting username and password. Invalid password. Password must not include username.",
       "11",
       {"Message: Invalid administrator password"},
       ""},
      {"rename fails",
       staticInputs,
       [](FakeUtil& f) { f.wmi->Backend().FailOperation("CallMethod", Error("access denied")); },
       "Failed to set administrator username: Failed to rename administrator account: access denied",
       "12",
       {},
       ""},
      {"rename refused",
       staticInputs,
       [](FakeUtil& f) { f.wmi->Backend().SetMethodResult(Value::Uint(2)); },
       "Failed to set administrator username: Failed to rename administrator account: WMI method 'Rename' of ",
       "12",
       {},
       ""},
      {"password not set",
       staticInputs,
       [](FakeUtil& f) { f.user->FailOperation("SetPassword", Error("the password does not meet the policy")); },
       "Failed to set administrator password: Failed to set password: the password does not meet the policy",
       "12",
       {},
       ""},
      {"account flags",
       staticInputs,
       [netExe](FakeUtil& f) {
         // net.exe exits with 2 after the password is already on the account, so the name is still
         // shown.
         FakeRunner::Response r;
         r.ExitCode = 2;
         f.runner->OnProgram(netExe, r);
       },
       "Failed to set administrator password: Failed to configure account: exit status 2",
       "12",
       // The password is on the account: the name is shown all the same.
       {"Username: Talvern"},
       "Error configuring account: exit status 2"},
      {"metadata",
       staticInputs,
       [](FakeUtil& f) { f.imds->MetaDataErrors.emplace("public-keys/0/openssh-key", Error("connection refused")); },
       "connection refused",
       "10",
       {"Username: Talvern"},
       "Failed to get public key from metadata: connection refused"},
      {"key does not parse",
       staticInputs,
       [](FakeUtil& f) { f.imds->MetaData["public-keys/0/openssh-key"] = "not-a-key"; },
       "Failed to parse SSH public key from metadata at 'public-keys/0/openssh-key': ",
       "10",
       {"Username: Talvern"},
       ""},
      {"key is not RSA",
       staticInputs,
       [](FakeUtil& f) {
         // A valid key line, but not RSA.
         f.imds->MetaData["public-keys/0/openssh-key"] = std::string(morvath::testing::cryptofixtures::kEd25519Ssh);
       },
       "SSH public key from metadata at 'public-keys/0/openssh-key' isn't an RSA key.",
       "10",
       {"Username: Talvern"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The "decryption" and "password holds the name" cases need no setup; the key file in the
    // first case simply does not exist.
    if (c.setUp) c.setUp(f());

    // In "name refused", the preset record wins over the inputs, as
    // CredentialsSetEarlierInTheProcessWin shows, so "con" is checked at Execute time and refused.
    auto st = Run(c.inputs);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(TelemetryCode(), c.telemetry);
    EXPECT_EQ(PortTexts(), c.port);
    if (!c.loggedError.empty()) {
      EXPECT_TRUE(f().logger->Contains(LogKind::kError, c.loggedError)) << f().logger->Dump();
    }
    ExpectNowhere(kStaticPassword);

    // What the next boot finds: no secret, whichever step failed, and an
    // entry that loads.
    EXPECT_THAT(f().file->Contents(morvath::common::config::Paths().AgentConfigPath).value_or(""),
                ::testing::Not(HasSubstr(kStaticPassword)));
    // After any failure, the password mapping keeps its type but loses every secret field, and the
    // whole file still loads.
    const Value entry = EntryInputs();
    const Value* password = entry.Find("password");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->Find("data"), nullptr);
    EXPECT_EQ(password->Find("encryptedData"), nullptr);
    EXPECT_EQ(password->Find("decryptionKeyPath"), nullptr);
    auto load = FreshLoad();
    EXPECT_TRUE(load) << load.error().Message();
  }
}

// The account lookup fails first, yet the entry is already scrubbed, so scrubbing comes before it.
// static and encrypted become doNothing, while random and doNothing just lose their leftovers.
TEST_F(AdminAccountTest, SecretsOfEachTypeLeaveTheFileBeforeAnythingElse) {
  struct Case {
    std::string inputs;
    Value entry;
  } cases[] = {
      {"name: Talvern\npassword:\n  type: static\n  data: Qx7!mango-River\n", Inputs("Talvern", "doNothing")},
      {"password:\n  type: encrypted\n  encryptedData: c2VjcmV0\n  decryptionKeyPath: C:\\k.pem\n",
       Inputs("", "doNothing")},
      {"name: Talvern\npassword:\n  type: random\n  data: leftover\n", Inputs("Talvern", "random")},
      {"password:\n  type: doNothing\n  encryptedData: leftover\n", Inputs("", "doNothing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs);
    Reset();
    // The first step that can fail stops the run.
    f().wmi->Backend().FailQuery("Win32_UserAccount", Error("stop here"));
    // The returned error is not checked; only the file matters.
    ASSERT_FALSE(Run(c.inputs));
    EXPECT_EQ(EntryInputs(), c.entry);
  }
}

// A password that the entry names through an alias leaves the file with the
// entry: the anchored node loses it too, wherever it stands.
TEST_F(AdminAccountTest, PasswordBehindAnAliasLeavesTheFile) {
  // The alias cases write the whole file themselves, so Run is called with writeConfig false.
  const std::string entry = "config:\n  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n";
  struct Case {
    std::string name, file, inputs, secret;
    bool stopEarly;  // the first step that can fail stops the run
  } cases[] = {
      {"static, the anchor under a key the loader ignores",
       "version: \"1.0\"\nsecrets:\n  admin: &adminpw \"Talv-Secret-42!x\"\n" + entry +
           "        inputs:\n          password:\n            type: static\n            data: *adminpw\n",
       "password:\n  type: static\n  data: Talv-Secret-42!x\n", "Talv-Secret-42!x", false},
      {"encrypted, the anchor beside the inputs",
       "version: 1.0\n" + entry + "        cipher: &enc \"c2VjcmV0LXRhbHZlcm4tY2lwaGVy\"\n        inputs:\n"
           "          password:\n            type: encrypted\n            encryptedData: *enc\n"
           "            decryptionKeyPath: C:\\k.pem\n",
       "password:\n  type: encrypted\n  encryptedData: c2VjcmV0LXRhbHZlcm4tY2lwaGVy\n  decryptionKeyPath: C:\\k.pem\n",
       "c2VjcmV0LXRhbHZlcm4tY2lwaGVy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    f().file->AddFile(morvath::common::config::Paths().AgentConfigPath, c.file);
    // Only the encrypted case stops at the account lookup; the static case runs to success with no
    // key pair shown.
    if (c.stopEarly) f().wmi->Backend().FailQuery("Win32_UserAccount", Error("stop here"));
    auto st = Run(c.inputs, false);
    if (!c.stopEarly) {
      ASSERT_TRUE(st) << st.error().Message();
    }
    EXPECT_THAT(f().file->Contents(morvath::common::config::Paths().AgentConfigPath).value_or(""),
                ::testing::Not(HasSubstr(c.secret)));
    // The scrubbed entry is the same wherever the anchor stood, and the anchored node loses the
    // secret too.
    EXPECT_EQ(EntryInputs(), Inputs("", "doNothing"));
    // No error line mentions the config file, so both rewrites succeeded.
    for (const auto& line : f().logger->Messages(LogKind::kError)) EXPECT_THAT(line, ::testing::Not(HasSubstr("config file")));
    ExpectNowhere(c.secret);
    auto load = FreshLoad();
    EXPECT_TRUE(load) << load.error().Message();
  }
}

// A password that another task reads too cannot leave the file without
// changing that task: the file stays as it is, the error says where, and the
// password is set all the same.
TEST_F(AdminAccountTest, PasswordThatAnotherTaskReadsStaysWithAnError) {
  const std::string file =
      "version: 1.0\nsecrets:\n  admin: &adminpw \"Talv-Secret-42!x\"\nconfig:\n  - stage: preReady\n    tasks:\n"
      "      - task: setAdminAccount\n        inputs:\n          password:\n            type: static\n"
      "            data: *adminpw\n      - task: writeFile\n        inputs:\n"
      "          - destination: C:\\Talvern\\pw.txt\n            content: *adminpw\n";
  f().file->AddFile(morvath::common::config::Paths().AgentConfigPath, file);
  auto st = Run("password:\n  type: static\n  data: Talv-Secret-42!x\n", false);
  ASSERT_TRUE(st) << st.error().Message();
  // No name was given, so the password goes onto the current Administrator account.
  EXPECT_EQ(f().user->PasswordOf(server_, "Administrator"), "Talv-Secret-42!x");
  // The file stays byte for byte as written.
  EXPECT_EQ(f().file->Contents(morvath::common::config::Paths().AgentConfigPath), file);
  const std::string where = "yaml: " + morvath::common::config::Paths().AgentConfigPath +
                            ": line 12, column 9: the inputs of task \"writeFile\" hold the secret that is to be "
                            "removed from the file, so it cannot be removed; the file is left as it is";
  // Both rewrites, the erase and the change to doNothing, log the same position.
  EXPECT_THAT(f().logger->Messages(LogKind::kError),
              ElementsAre("Failed to erase password from config file: " + where,
                          "Failed to update config file to DoNothing: " + where));
  ExpectNowhere("Talv-Secret-42!x");
}

TEST_F(AdminAccountTest, ConfigurationThatCannotBeRewrittenIsOnlyLogged) {
  // No file is written, so both rewrites fail, are logged, and the run still succeeds.
  auto st = Run("name: Talvern\npassword:\n  type: static\n  data: Qx7!mango-River\n", false);
  ASSERT_TRUE(st) << st.error().Message();
  auto errors = f().logger->Messages(LogKind::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to erase password from config file: "));
  EXPECT_THAT(errors[1], ::testing::StartsWith("Failed to update config file to DoNothing: "));
  EXPECT_EQ(TelemetryCode(), "10");
}

TEST_F(AdminAccountTest, CredentialsSetEarlierInTheProcessWin) {
  // An earlier Set in the process makes the task's own Set fail with kSetCalledTwice. The task
  // then uses the record's name and password for the rename, the password step and the console.
  ASSERT_TRUE(f().creds->Preset("Operator", "Earlier-P4ss!"));
  auto st = Run("name: Talvern\npassword:\n  type: static\n  data: Qx7!mango-River\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(f().logger->Messages(LogKind::kError),
              ElementsAre(std::string("Failed to set admin credentials: ") + morvath::dependencies::admin::kSetCalledTwice,
                          "Failed to set admin username correctly.", "Failed to set admin password correctly."));
  auto methods = f().wmi->Backend().Methods();
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_THAT(methods[0].args, ElementsAre(Value::String("Operator")));
  EXPECT_EQ(f().user->PasswordOf(server_, "Operator"), "Earlier-P4ss!");
  EXPECT_THAT(PortTexts(), ElementsAre("Username: Operator"));
}

TEST_F(AdminAccountTest, PasswordGoesToTheComputerByItsNetBiosName) {
  // The user provider's host name is the DNS form; the password must still go under the NetBIOS
  // name from WMI.
  f().user->SetHostName("ip-10-0-0-5.example.com");
  PasswordChange set = SetPassword("Talvern", kStaticPassword, f().util);
  ASSERT_FALSE(set.Err) << set.Err->Message();
  EXPECT_TRUE(set.PasswordSet);
  EXPECT_EQ(f().user->PasswordOf(server_, "Talvern"), kStaticPassword);

  // Without the computer name, nothing is set, and PasswordSet stays false.
  f().wmi->Backend().FailQuery("Win32_ComputerSystem", Error("no WMI"));
  PasswordChange failed = SetPassword("Talvern", kStaticPassword, f().util);
  ASSERT_TRUE(failed.Err);
  EXPECT_FALSE(failed.PasswordSet);
  EXPECT_EQ(failed.Err->Message(), "Failed to get the hostname: no WMI");
}

// The loader still refuses an entry that never had its secret.
TEST_F(AdminAccountTest, EntryWithoutItsSecretNeverLoads) {
  WriteConfig("name: Talvern\npassword:\n  type: static\n");
  auto load = FreshLoad();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Message(), "Password type is static, password cannot be empty (line 9, column 13)");
}

TEST_F(AdminAccountTest, WithoutAConsolePortTheLinesReachTheConsoleLog) {
  // With no port in Util, console lines go to the logger as console entries.
  f().util.Sp.reset();
  auto st = Run("name: Talvern\npassword:\n  type: doNothing\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(f().logger->Messages(LogKind::kConsole), ElementsAre("Username: Talvern"));
}

}  // namespace
}  // namespace morvath::agent::task::adminaccount
