/*
 * Tests how user data becomes tasks of the user-data stage: reading elements, splitting PowerShell
 * arguments, the YAML form with its version checks, the element form with its settings, the
 * telemetry value, task ids after configured tasks, inputs of several megabytes, and ZIP
 * extraction. The fixture starts telemetry on a fake file system and holds a fake util whose
 * logger records each line. Each case clears the task table and the logger, calls
 * LoadTasksFromUserData or ExtractUserdataContent, then reads the stage back through Ids or
 * Scripts. Checks cover the log lines, and ScheduledPerBoot pulls the last per-boot record out of
 * the telemetry log.
 */
#include "Agent/stage/userdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "Agent/stage/loader.h"
#include "Agent/task/executescript/executescript.h"
#include "Common/schema/schema.h"
#include "Common/text/trim.h"
#include "Telemetry/private/telemetry_logger.h"
#include "TestSupport/fake_environment.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/zip_builder.h"

namespace morvath::agent::stage {
namespace {

using morvath::agent::task::EnvironmentExpansion;
using morvath::agent::task::executescript::ExecuteScript;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using types::LogKind;

// SetUp adds this directory to the fake file system and then starts telemetry on the log file
// inside it, the file that ScheduledPerBoot reads.
constexpr const char* kTelemetryDir = R"(C:\telemetry)";
constexpr const char* kTelemetryLog = R"(C:\telemetry\telemetry.log)";

// What a user-data task is, in one comparable line.
struct ScriptView {
  // These are filled from ExecuteScript's Type, Frequency and RunAs as strings, so a case can
  // spell out the expected task as plain words.
  std::string id, type, frequency, runAs;
  std::vector<std::string> arguments;
  std::string content;
  bool detach = false;
  // Defaulted equality lets ElementsAre compare whole tasks, so a difference in any field, detach
  // included, fails the case.
  friend bool operator==(const ScriptView&, const ScriptView&) = default;
  // gtest uses this to print a task in a failure message. The content goes through PrintToString
  // so that control bytes and trailing blanks show.
  friend std::ostream& operator<<(std::ostream& os, const ScriptView& v) {
    os << v.id << " " << v.type << " " << v.frequency << " " << v.runAs << " [";
    for (const auto& a : v.arguments) os << "'" << a << "'";
    return os << "] " << ::testing::PrintToString(v.content) << (v.detach ? " detached" : " inline");
  }
};

// Tests that use this fixture share one telemetry setup, one fake util and one task table. Cases
// inside a test clear the table and the logger themselves.
class UserDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetryFs_.AddDir(kTelemetryDir);
    // If telemetry cannot start, ASSERT_TRUE ends the test here. No later check could then read
    // the per-boot record.
    ASSERT_TRUE(telemetry::private_::InitializeTelemetry(telemetryFs_, nullptr, runtime_, kTelemetryLog));
  }
  // A new process's telemetry: no writer, not finalized.
  void FreshTelemetry() {
    // The old ScopedTelemetry is destroyed before the new one is built, so the two never exist
    // together.
    telemetry_.reset();
    telemetry_.emplace();
  }
  // Built in place with the fixture, so each test begins with a ScopedTelemetry already set up.
  std::optional<morvath::telemetry::private_::ScopedTelemetry> telemetry_{std::in_place};

  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    // Ids come out in table order, so the expected lists also check that tasks were appended in
    // order.
    for (const auto& t : TasksOfStage(tasks_, UserDataStage)) ids.push_back(t.Id);
    return ids;
  }

  // The stage's tasks that are scripts; any other kind fails the test.
  std::vector<ScriptView> Scripts() {
    std::vector<ScriptView> out;
    for (const auto& t : TasksOfStage(tasks_, UserDataStage)) {
      // A null result from dynamic_cast means the task is of some other type.
      auto* s = dynamic_cast<ExecuteScript*>(t.Task.get());
      if (s == nullptr) {
        // ADD_FAILURE records the failure but does not stop, so the remaining tasks are still
        // collected and compared.
        ADD_FAILURE() << t.String();
        continue;
      }
      out.push_back({t.Id, s->Type.str(), s->Frequency.str(), s->RunAs.str(), s->Arguments, s->Content,
                     s->IsDetachedProcess});
    }
    return out;
  }

  // "true", "false" or "" as the telemetry record holds the value.
  std::string ScheduledPerBoot() {
    const std::string text = telemetryFs_.Contents(kTelemetryLog).value_or("");
    const std::string key = R"({"Name":"IsUserDataScheduledPerBoot","Value":")";
    // rfind picks the last record, so when the log holds several, the value written most recently
    // is the one returned.
    const size_t at = text.rfind(key);
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size();
    // The value runs up to the next quote. For ...Value":"true"} this gives "true".
    return text.substr(start, text.find('"', start) - start);
  }

  // The logger inside this fake is what cases clear and query with Contains, Messages and Count.
  testing::FakeUtil f_;
  // This is the table that LoadTasksFromUserData appends to and that Ids and Scripts read back.
  StageTaskTable tasks_;
  EnvironmentExpansion environment_;
  // This fake file system holds only the telemetry directory and its log.
  testing::FakeFileSystem telemetryFs_;
  testing::FakeRuntime runtime_;
};

// ---------------------------------------------------------------- elements

TEST(UserdataElements, ContentIsFirstOpeningToLastClosingTrimmed) {
  // Each case gives the text, the element asked for and the content expected from
  // RetrieveTagContent.
  const struct {
    std::string text;
    std::string element;
    std::string content;
  } cases[] = {
      {"<script>echo hi</script>", "script", "echo hi"},
      {"<SCRIPT>echo hi</Script>", "script", "echo hi"},
      {"<powerShellArguments>-a</POWERSHELLARGUMENTS>", "powershellArguments", "-a"},
      {"before\r\n<powershell>\r\n  Write-Host 1\r\n\t</powershell>\r\nafter", "powershell", "Write-Host 1"},
      // Unicode white space at the ends goes as well; inside, it stays.
      {"<script>\u3000\u00A0echo\u00A0hi\u2028\u0085</script>", "script", "echo\u00A0hi"},
      // A byte of no valid sequence is no white space.
      {"<script>\xA0" "echo hi \xE3\x80</script>", "script", "\xA0" "echo hi \xE3\x80"},
      // Greedy: from the first opening to the last closing tag.
      {"<script>a</script> mid <script>b</script> tail", "script", "a</script> mid <script>b"},
      {"<script>a<script>b</script>", "script", "a<script>b"},
      // Absent, empty, blank, or no closing tag after the opening one.
      {"", "script", ""},
      {"echo hi", "script", ""},
      {"<script></script>", "script", ""},
      {"<script> \r\n\t </script>", "script", ""},
      {"<script>\u00A0\u3000\u2028</script>", "script", ""},
      {"<script>echo hi", "script", ""},
      {"</script>echo hi<script>", "script", ""},
      {"</script><script>x", "script", ""},
      // Another element's tags do not count.
      {"<powershellArguments>-a</powershellArguments>", "powershell", ""},
      {"<powershell>x</powershellArguments>", "powershell", ""},
      {"< script>x</script>", "script", ""},
  };
  for (const auto& c : cases) {
    // A new Userdata is built for each text because the value only views that text. PrintToString
    // shows escaped bytes when a case fails.
    EXPECT_EQ(Userdata(c.text).RetrieveTagContent(c.element), c.content) << ::testing::PrintToString(c.text);
  }
}

// Settings count as true only when the trimmed content is exactly the word true. Other words,
// numbers and text outside an element all count as false.
TEST(UserdataElements, TrueIsTheTrimmedWordInAnyCase) {
  const struct {
    std::string text;
    bool value;
  } cases[] = {
      {"<detach>true</detach>", true},       {"<detach>TRUE</detach>", true},   {"<detach>true </detach>", true},
      {"<DETACH>\n True\n</detach>", true},  {"<detach>yes</detach>", false},   {"<detach>1</detach>", false},
      {"<detach>true false</detach>", false}, {"<detach></detach>", false},     {"detach=true", false},
      // As a person wrote it: a no-break or ideographic space is white space.
      {"<detach>true\u00A0</detach>", true}, {"<detach>\u3000true</detach>", true},
      {"<detach>\u202Ftrue\u2009\n</detach>", true}, {"<detach>true\u200B</detach>", false},
  };
  for (const auto& c : cases) {
    // Both readings of the detach element are checked against one expected value, so isXmlTagTrue
    // and RetrieveDetach must agree.
    EXPECT_EQ(Userdata(c.text).isXmlTagTrue(DetachElement), c.value) << c.text;
    EXPECT_EQ(Userdata(c.text).RetrieveDetach(), c.value) << c.text;
  }
}

TEST(UserdataElements, PowerShellArgumentsSplitAtEveryBlank) {
  // The two blanks between -a and -b give an empty argument in the middle. No run of blanks is
  // merged.
  EXPECT_THAT(SplitPowerShellArguments("-a  -b"), ElementsAre("-a", "", "-b"));
  EXPECT_THAT(SplitPowerShellArguments("-ExecutionPolicy Bypass"), ElementsAre("-ExecutionPolicy", "Bypass"));
  // Text with no blank comes back as a single argument.
  EXPECT_THAT(SplitPowerShellArguments("-NoProfile"), ElementsAre("-NoProfile"));
  // Only blanks separate; a tab stays inside its argument.
  EXPECT_THAT(SplitPowerShellArguments("-a\t-b -c"), ElementsAre("-a\t-b", "-c"));
}

// ---------------------------------------------------------------- YAML form

const std::string kTwoScripts = R"(tasks:
  - task: executeScript
    inputs:
      - frequency: always
        type: powershell
        runAs: localSystem
        content: Write-Host one
      - frequency: once
        type: batch
        runAs: admin
        content: echo two
)";

TEST_F(UserDataTest, YamlVersionsAndTaskNames) {
  // This message is the one for version 2.0, which lists the supported versions. Version 1.10 is
  // matched by prefix only.
  const std::string unrecognizedVersion =
      "Unrecognized YAML user data version: '2.0'. Supported versions are: '1.0', '1.1'.";
  const struct {
    std::string name;
    std::string text;
    std::string format;               // empty: an error
    std::vector<std::string> ids;
    std::string message;              // the error, or a warning line holding it
  } cases[] = {
      {"1.1", "version: 1.1\n" + kTwoScripts, "yaml_1.1",
       {"postReadyUserData-executeScript-0", "postReadyUserData-executeScript-1"}, ""},
      {"1.0 quoted", "version: \"1.0\"\n" + kTwoScripts, "yaml_1.0",
       {"postReadyUserData-executeScript-0", "postReadyUserData-executeScript-1"}, ""},
      {"built-in-only name skipped silently",
       "version: '1.0'\ntasks:\n  - task: setTpm\n  - task: executeScript\n    inputs:\n"
       "      - {frequency: once, type: batch, runAs: admin, content: echo hi}\n",
       "yaml_1.0", {"postReadyUserData-executeScript-0"}, ""},
      {"only a built-in-only name", "version: 1.1\ntasks:\n  - task: outputLog\n", "yaml_1.1", {}, ""},
      {"version 2.0", "version: 2.0\n" + kTwoScripts, "unrecognized", {}, unrecognizedVersion},
      {"version 1.10", "version: 1.10\n" + kTwoScripts, "unrecognized", {},
       "Unrecognized YAML user data version: '1.10'."},
      {"no version", kTwoScripts, "unrecognized", {}, "Version is required for YAML user data."},
      {"empty version", "version: ''\n" + kTwoScripts, "unrecognized", {}, "Version is required for YAML user data."},
      {"empty data", "", "unrecognized", {}, "Version is required for YAML user data."},
      {"not a mapping", "- version: 1.0\n", "unrecognized", {}, "Failed to unmarshal user data as YAML: "},
      {"tasks not a list", "version: 1.0\ntasks: executeScript\n", "unrecognized", {},
       "Failed to unmarshal user data as YAML: "},
      {"broken YAML", "version: 1.0\ntasks: [\n", "unrecognized", {}, "Failed to unmarshal user data as YAML: "},
      {"unclosed quote", "version: \"1.0\n" + kTwoScripts, "unrecognized", {}, "Failed to unmarshal user data as YAML: "},
      {"unknown task", "version: 1.0\ntasks:\n  - task: setTimeZone\n", "", {},
       "Failed to initialize YAML user data: Failed to process tasks from YAML user data: Unrecognized task: setTimeZone"},
      {"invalid inputs", "version: 1.1\ntasks:\n  - task: executeScript\n    inputs:\n      - runAs: admin\n", "", {},
       "Failed to initialize YAML user data: Failed to process tasks from YAML user data: "
       "Expected required field 'content' for executeScript task"},
      {"no tasks", "version: 1.0\n", "", {},
       "Failed to initialize YAML user data: Failed to process tasks from YAML user data: "
       "'tasks' field was not detected for stage: postReadyUserData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the table and the logger keeps each case's ids and lines apart from the case before
    // it.
    tasks_.clear();
    f_.logger->Clear();
    auto format = LoadTasksFromUserData(f_.util, c.text, environment_, tasks_);
    // An empty expected format means an error is expected. If the call succeeds, the failure
    // message prints the format it gave.
    if (c.format.empty()) {
      ASSERT_FALSE(format.has_value()) << *format;
      // Messages are matched by prefix because the YAML parser adds its own detail after "Failed
      // to unmarshal user data as YAML: ".
      EXPECT_THAT(format.error().Message(), StartsWith(c.message));
    } else {
      ASSERT_TRUE(format.has_value()) << format.error().Message();
      EXPECT_EQ(*format, c.format);
    }
    // Error cases and unrecognized cases expect no ids, so they must leave the stage empty.
    EXPECT_THAT(Ids(), ElementsAreArray(c.ids));
    // Each unrecognized case must log exactly one warning. It starts with the documentation hint,
    // holds the case's own reason, and comes with the info line about falling back to elements.
    if (c.format == UnrecognizedFormat) {
      auto warnings = f_.logger->Messages(LogKind::kWarn);
      ASSERT_EQ(warnings.size(), 1u) << f_.logger->Dump();
      EXPECT_THAT(warnings[0], StartsWith("No XML or YAML user data detected. If XML or YAML user data is intended, "
                                          "check for typos or refer to documentation (README.md#user-data): "));
      EXPECT_THAT(warnings[0], HasSubstr(c.message));
      EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "Parsing failed, fall back to XML format."));
    } else {
      EXPECT_EQ(f_.logger->Count(LogKind::kWarn), 0u) << f_.logger->Dump();
      EXPECT_FALSE(f_.logger->ContainsAny("fall back"));
    }
    // Every case, even empty text, starts with the YAML attempt.
    EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "Try parsing user data in YAML format."));
  }
}

TEST_F(UserDataTest, YamlTasksAreMadeByTheirConstructor) {
  auto format = LoadTasksFromUserData(f_.util, "version: 1.1\n" + kTwoScripts, environment_, tasks_);
  ASSERT_TRUE(format.has_value()) << format.error().Message();
  // Each input becomes one task whose id ends in its index: 0 for the PowerShell input and 1 for
  // the batch input. The YAML form gives no arguments and no detach.
  EXPECT_THAT(Scripts(),
              ElementsAre(ScriptView{"postReadyUserData-executeScript-0", "powershell", "always", "localSystem", {},
                                     "Write-Host one", false},
                          ScriptView{"postReadyUserData-executeScript-1", "batch", "once", "admin", {}, "echo two",
                                     false}));
  // The YAML form leaves the telemetry value to the element form.
  EXPECT_EQ(ScheduledPerBoot(), "");
}

TEST_F(UserDataTest, UserDataSchemaPrintsItsFields) {
  // A default Value() stands for missing inputs and prints as <nil>.
  UserDataSchema doc{"1.1", {{"executeScript", Value(), {}}}};
  EXPECT_EQ(doc.String(), "{Version: 1.1, Tasks: [{Task: executeScript, Inputs: <nil>}]}");
  // The format word is just the prefix joined to the version as given.
  EXPECT_EQ(YamlFormat("1.0"), "yaml_1.0");
}

// ---------------------------------------------------------------- element form

TEST_F(UserDataTest, ElementFormBecomesScriptTasks) {
  // perBoot is the expected telemetry value. logged lists info lines that must appear, in any
  // order.
  const struct {
    std::string name;
    std::string text;
    std::vector<ScriptView> scripts;
    std::string perBoot;
    std::vector<std::string> logged;
  } cases[] = {
      {"PowerShell with persist True",
       "<powershell>Write-Host hi</powershell>\n<persist>True</persist>",
       {{"postReadyUserData-executeScript-0", "powershell", "always", "admin", {}, "Write-Host hi", false}},
       "true",
       {"Frequency is set to: always", "Run as user is set to: 'admin'.", "Script is set to run as an inline process.",
        "PowerShell content detected"}},
      {"both scripts, batch first",
       "<powershell>Write-Host b</powershell>\n<script>echo a</script>",
       {{"postReadyUserData-executeScript-0", "batch", "once", "admin", {}, "echo a", false},
        {"postReadyUserData-executeScript-1", "powershell", "once", "admin", {}, "Write-Host b", false}},
       "false",
       {"Frequency is set to: once", "Script content detected", "PowerShell content detected"}},
      {"letter case, trimmed settings, run-as and detach",
       "<POWERSHELL>\r\n$x = 1\r\n</PowerShell><runAsLocalSystem>true  </RUNASLOCALSYSTEM>"
       "<Detach> TRUE\n</detach><persist>false</persist>",
       {{"postReadyUserData-executeScript-0", "powershell", "once", "localSystem", {}, "$x = 1", true}},
       "false",
       {"Run as user is set to: 'localSystem'.", "Script is set to run as a detached process."}},
      {"settings and script as a person wrote them, Unicode white space around",
       "<script>\u3000echo a\u00A0</script><persist>true\u00A0</persist>"
       "<runAsLocalSystem>\u3000true</runAsLocalSystem>",
       {{"postReadyUserData-executeScript-0", "batch", "always", "localSystem", {}, "echo a", false}},
       "true",
       {"Frequency is set to: always", "Run as user is set to: 'localSystem'."}},
      {"PowerShell arguments",
       "<powershell>Write-Host a</powershell><powershellArguments> -a  -b </powershellArguments>",
       {{"postReadyUserData-executeScript-0", "powershell", "once", "admin", {"-a", "", "-b"}, "Write-Host a", false}},
       "false",
       {"PowerShell arguments detected"}},
      {"arguments are the PowerShell script's only",
       "<script>echo a</script><powershellArguments>-NoProfile</powershellArguments>",
       {{"postReadyUserData-executeScript-0", "batch", "once", "admin", {}, "echo a", false}},
       "false",
       {"Script content detected"}},
      {"an empty script element is absent",
       "<script>   </script><powershell>Get-Date</powershell><powershellArguments> </powershellArguments>",
       {{"postReadyUserData-executeScript-0", "powershell", "once", "admin", {}, "Get-Date", false}},
       "false",
       {"PowerShell content detected"}},
      {"YAML of an unknown version that holds elements",
       "version: 2.0\nnote: <script>echo yaml</script>\n",
       {{"postReadyUserData-executeScript-0", "batch", "once", "admin", {}, "echo yaml", false}},
       "false",
       {"Parsing failed, fall back to XML format.", "Converting user data to YAML format."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tasks_.clear();
    f_.logger->Clear();
    auto format = LoadTasksFromUserData(f_.util, c.text, environment_, tasks_);
    // Every case here must load without error and give "xml", even the YAML of an unknown version
    // that falls back to elements.
    ASSERT_TRUE(format.has_value()) << format.error().Message();
    EXPECT_EQ(*format, "xml");
    EXPECT_THAT(Scripts(), ElementsAreArray(c.scripts));
    // In these cases persist true gives "true" and frequency always, and any other persist gives
    // "false" and frequency once.
    EXPECT_EQ(ScheduledPerBoot(), c.perBoot);
    // The logger's Dump is printed with the missing line, so the failure shows what was logged.
    for (const auto& line : c.logged) EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, line)) << line << "\n" << f_.logger->Dump();
    // Each element-form load ends with this completion line.
    EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "User-data conversion completed."));
    // Neither script nor arguments reach the log.
    for (const auto& s : c.scripts) EXPECT_FALSE(f_.logger->ContainsAny(s.content)) << f_.logger->Dump();
  }
}

TEST_F(UserDataTest, TextOfNeitherFormAddsNothing) {
  // The texts are a shell script, elements that are present but blank, settings without any
  // script, and a misspelled element. None of them gives a script, so each is unrecognized.
  for (std::string text : {"#!/bin/bash\necho hi\n", "<script></script><powershell> </powershell>",
                           "<persist>true</persist><detach>true</detach>", "<scripts>echo</scripts>"}) {
    tasks_.clear();
    auto format = LoadTasksFromUserData(f_.util, text, environment_, tasks_);
    ASSERT_TRUE(format.has_value()) << format.error().Message();
    EXPECT_EQ(*format, "unrecognized") << text;
    // An unrecognized text leaves the stage with no tasks.
    EXPECT_THAT(Ids(), IsEmpty());
  }
  EXPECT_EQ(ScheduledPerBoot(), "");
}

TEST_F(UserDataTest, ATelemetryFailureIsOnlyLogged) {
  // The new telemetry has no writer, so logging the per-boot value fails.
  FreshTelemetry();
  auto format = LoadTasksFromUserData(f_.util, "<script>echo a</script><persist>true</persist>", environment_, tasks_);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(*format, "xml");
  // The failure is only an info line. The load still gives "xml" and the batch task is still
  // added.
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "Failed to log 'IsUserDataScheduledPerBoot' telemetry: "))
      << f_.logger->Dump();
  EXPECT_THAT(Ids(), ElementsAre("postReadyUserData-executeScript-0"));
}

// User data comes after the agent configuration, whose own "executeScript"
// tasks in this stage keep their ids.
TEST_F(UserDataTest, IdsContinueAfterTheConfiguredTasks) {
  // The configuration puts one batch task with content "echo cfg" into the user-data stage.
  const std::string configured = "version: 1.0\nconfig:\n  - stage: postReadyUserData\n    tasks:\n"
                                 "      - task: executeScript\n        inputs:\n"
                                 "          - {frequency: once, type: batch, runAs: admin, content: echo cfg}\n";
  // Both forms are run, each with two scripts, so the id numbering is checked for XML and for
  // YAML.
  for (const auto& [text, format] : std::vector<std::pair<std::string, std::string>>{
           {"<script>echo a</script><powershell>Get-Date</powershell>", "xml"},
           {"version: 1.0\n" + kTwoScripts, "yaml_1.0"}}) {
    tasks_.clear();
    auto doc = morvath::common::schema::ParseDocument(configured);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    // InitializeTasks adds the configured task first, with index 0, before any user data is
    // loaded.
    ASSERT_TRUE(InitializeTasks(*doc, PublicSource, f_.util, environment_, tasks_));
    auto got = LoadTasksFromUserData(f_.util, text, environment_, tasks_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, format);
    // Numbering continues across sources: the configured task keeps 0 and the user data's two
    // tasks take 1 and 2.
    EXPECT_THAT(Ids(), ElementsAre("postReadyUserData-executeScript-0", "postReadyUserData-executeScript-1",
                                   "postReadyUserData-executeScript-2"));
    // The first task is still the configured one, so user data was appended after it and did not
    // replace it.
    EXPECT_EQ(Scripts()[0].content, "echo cfg");
  }
}

// A regular expression that backtracks, or a scanner that recurses, would
// fail here; the scanner passes over each input a bounded number of times.
TEST_F(UserDataTest, ScriptsOfSeveralMegabytesLoad) {
  // kSize is 4 << 20, which is 4194304 bytes.
  constexpr size_t kSize = 4u << 20;
  std::string body;
  body.reserve(kSize + 64);
  while (body.size() < kSize) body += "Write-Host 'line of a large script' # <script> </powershell\r\n";
  const struct {
    std::string name;
    std::string text;
    std::string format;
  } cases[] = {
      {"a 4 MiB PowerShell script", "<powershell>\r\n" + body + "</powershell>", "xml"},
      {"a 4 MiB batch script, persist after it", "<script>" + body + "</script><persist>true</persist>", "xml"},
      {"4 MiB of opening tags", [] {
         // A run of opening tags with no closing tag leaves every element empty, so the text is
         // unrecognized.
         std::string s;
         while (s.size() < kSize) s += "<powershell><script>";
         return s;
       }(), "unrecognized"},
      {"4 MiB of nested lists", [] {
         std::string s;
         // Each line is indented one space more than the one before, wrapping to zero after 4095
         // spaces. For example, depth 0 gives "- " and depth 1 gives " - ".
         for (size_t depth = 0; s.size() < kSize; ++depth) s += std::string(depth % 4096, ' ') + "- \n";
         return s;
       }(), "unrecognized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tasks_.clear();
    // The lines of the body contain "<script> " and "</powershell" without a closing ">", so
    // neither ends the real element early.
    auto format = LoadTasksFromUserData(f_.util, c.text, environment_, tasks_);
    ASSERT_TRUE(format.has_value()) << format.error().Message();
    EXPECT_EQ(*format, c.format);
  }
  tasks_.clear();
  // The PowerShell case is loaded again here so its single task can be checked.
  ASSERT_TRUE(LoadTasksFromUserData(f_.util, "<powershell>\r\n" + body + "</powershell>", environment_, tasks_));
  auto scripts = Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The content is the body trimmed at both ends, which drops the leading and trailing CR LF.
  EXPECT_EQ(scripts[0].content, std::string(morvath::common::text::TrimSpace(body)));
}

// ---------------------------------------------------------------- ZIP archives

TEST_F(UserDataTest, PlainDataIsReturnedUnchanged) {
  for (std::string data : {std::string(), std::string("version: 1.0\n"), std::string("PK\x01\x02 not a local header", 24),
                           std::string("\xff\xfe<\0s\0", 6)}) {
    f_.logger->Clear();
    auto content = ExtractUserdataContent(f_.util, data);
    ASSERT_TRUE(content.has_value()) << content.error().Message();
    EXPECT_EQ(*content, data);
    // Only "Getting user data" is logged. No ZIP lines appear, so data that is not an archive
    // passes through unchanged.
    EXPECT_EQ(f_.logger->Messages(LogKind::kInfo), std::vector<std::string>{"Getting user data"});
  }
}

TEST_F(UserDataTest, AZippedFileLoadsLikeTheFileItself) {
  const struct {
    std::string name;
    std::string file;
    std::string format;
    std::vector<std::string> ids;
  } cases[] = {
      {"YAML", "version: 1.1\n" + kTwoScripts, "yaml_1.1",
       {"postReadyUserData-executeScript-0", "postReadyUserData-executeScript-1"}},
      {"elements", "<script>echo zipped</script>\r\n<persist>true</persist>\r\n", "xml",
       {"postReadyUserData-executeScript-0"}},
  };
  for (const auto& c : cases) {
    // Each file is tried as a deflated entry and as a stored entry, and both must give the same
    // bytes.
    for (bool deflate : {true, false}) {
      SCOPED_TRACE(c.name + (deflate ? " deflated" : " stored"));
      tasks_.clear();
      f_.logger->Clear();
      auto content = ExtractUserdataContent(f_.util, testing::BuildZip({{.name = "user-data.txt", .content = c.file,
                                                                         .deflate = deflate}}));
      ASSERT_TRUE(content.has_value()) << content.error().Message();
      EXPECT_EQ(*content, c.file);
      // The info lines must appear exactly, in this order, from detection through to success.
      EXPECT_EQ(f_.logger->Messages(LogKind::kInfo),
                (std::vector<std::string>{"Getting user data", "Detected zipped user data.", "Start unzipping user data.",
                                          "Successfully unzipped user data."}));
      // The extracted text then loads just as the file would when given directly.
      auto format = LoadTasksFromUserData(f_.util, *content, environment_, tasks_);
      ASSERT_TRUE(format.has_value()) << format.error().Message();
      EXPECT_EQ(*format, c.format);
      EXPECT_THAT(Ids(), ElementsAreArray(c.ids));
    }
  }
}

TEST_F(UserDataTest, ArchivesThatCannotBeExpandedAreErrors) {
  // The 2000-byte entry makes the archive large enough that cutting it in half leaves it broken.
  const std::string good = testing::BuildZip({{.name = "u.ps1", .content = std::string(2000, 'u')}});
  const struct {
    std::string name;
    std::string data;
    std::string message;
  } cases[] = {
      {"no entry", testing::BuildZip({}), "Failed to unzip user data: The ZIP archive is empty."},
      {"several entries", testing::BuildZip({{.name = "a.ps1", .content = "a"}, {.name = "b.ps1", .content = "b"}}),
       "Failed to unzip user data: The ZIP archive contains multiple files. Expected a single user-data script file."},
      {"a folder and a file", testing::BuildZip({{.name = "d/"}, {.name = "d/u.ps1", .content = "u"}}),
       "Failed to unzip user data: The ZIP archive contains multiple files. Expected a single user-data script file."},
      {"encrypted", testing::BuildZip({{.name = "u.ps1", .content = "secret", .flags = 1}}),
       "Failed to unzip user data: Failed to open ZIP file: "},
      {"cut short", testing::BuildZip({{.name = "u.ps1", .content = "Remove-Item", .declaredSize = 400}}),
       "Failed to unzip user data: Failed to read ZIP file: "},
      {"checksum mismatch", testing::BuildZip({{.name = "u.ps1", .content = "x", .crc = 1}}),
       "Failed to unzip user data: Failed to close ZIP file: "},
      {"truncated archive", good.substr(0, good.size() / 2), "Failed to unzip user data: "},
      {"only the signature", std::string("PK\x03\x04", 4), "Failed to unzip user data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.logger->Clear();
    auto content = ExtractUserdataContent(f_.util, c.data);
    // If extraction succeeds when it should not, the returned content is printed.
    ASSERT_FALSE(content.has_value()) << *content;
    EXPECT_THAT(content.error().Message(), StartsWith(c.message));
    // A failed archive must never log the success line.
    EXPECT_FALSE(f_.logger->ContainsAny("Successfully unzipped user data."));
  }
}

}  // namespace
}  // namespace morvath::agent::stage
