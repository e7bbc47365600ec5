/*
 * Exercises the validate command through runCmd and ConstructCommand against a fake file system.
 * Each case writes a configuration at the agent configuration path, runs runCmd under
 * testing::RunCapturingStop and reads the StopOutcome: the tests expect an empty exitCode and the
 * "Valid…" line on out when the run returns, and exit code 1 with the refusal on err when Assert
 * ends it. Two harnesses build the tasks. Validate swaps in inert constructors, so the loader and
 * Examine are checked whatever tasks the build has. ValidateWithTheAgentsTasks keeps the agent's
 * own constructors. The last two cases drive the command object itself: its argument check and its
 * help texts.
 */
#include "Agent/cli/validate/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Agent/stage/loader.h"
#include "Agent/task/decode.h"
#include "Agent/task/task_table.h"
#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/stop_outcome.h"

namespace morvath::agent::cli::validate {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A task that is only ever created, never run.
class InertTask : public morvath::agent::task::Task {
 public:
  // runCmd only creates tasks, so Execute is not called by these cases; it still returns a
  // failure, so nothing could count as run.
  Result<TaskStatus> Execute(Util&, const TaskStatus&, const Stage&) override { return Fail(Error("not run here")); }
};

// The inputs of a task that reads one key.
struct NameInputs {
  std::string hostName;
  // Fields pairs each YAML key with the member DecodeInputs fills. Here there is the one key
  // "hostName", so setHostName's inputs decode into a record that reads no other key.
  static constexpr auto Fields() { return std::tuple{Field{"hostName", "hostName", &NameInputs::hostName}}; }
};

// Every task name creates an inert task, except from inputs that hold
// "broken", which the constructor refuses: validate is tested on its own,
// whatever tasks this build has. setHostName reads its inputs into a record
// of one key, as tasks do.
morvath::agent::task::ConstructorTable InertConstructors() {
  // One constructor per row of TaskRows, keyed by the row's name. Every name the agent knows
  // therefore resolves, and a name outside the rows, such as makeCoffee, still fails in the
  // loader.
  morvath::agent::task::ConstructorTable table;
  for (const auto& row : morvath::agent::task::TaskRows()) {
    // The name is captured as a string of its own, so each constructor carries the name it was
    // made for into its error text and into the setHostName check.
    table[std::string(row.Name)] = [name = std::string(row.Name)](const morvath::agent::task::TaskInputs& inputs,
                                                                  Util&)
        -> Result<morvath::agent::task::TaskList> {
      // The inputs are first decoded into a generic Value. A failed decode, or "broken" anywhere
      // in its text form, refuses the task. The "task refuses its inputs" case relies on this:
      // hostName: broken makes the load fail, ending with exit code 1.
      Value decoded;
      if (!morvath::agent::task::DecodeInputs(inputs, decoded) || decoded.ToString().find("broken") != std::string::npos)
        return Fail(Errorf("bad inputs for %s", name));
      // Only setHostName is also decoded into NameInputs, as a real task reads its record; a
      // failure there is returned unchanged.
      if (name == "setHostName") {
        NameInputs record;
        if (auto st = morvath::agent::task::DecodeInputs(inputs, record); !st) return Fail(st.error());
      }
      // Accepted inputs yield a list of one inert task.
      return morvath::agent::task::TaskList{std::make_shared<InertTask>()};
    };
  }
  return table;
}

// The inert constructors stay installed while `constructors` lives, which spans the whole of
// runCmd. The lambda runs runCmd with the fake Util, and the outcome holds its exit code, out and
// err.
testing::StopOutcome Validate(testing::FakeUtil& f) {
  morvath::agent::stage::ScopedTaskConstructors constructors(InertConstructors());
  return testing::RunCapturingStop([&] { runCmd(f.util); });
}

TEST(Validate, ValidAndBrokenConfigurations) {
  const std::string& path = morvath::common::config::Paths().AgentConfigPath;
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::optional<int> exitCode;
    std::string errPrefix;
  };
  // Each case gives the expected exit code, where none means valid, and the start of err. In
  // "wrong version" the load error is the only reason, so err is that error followed by a newline,
  // and the prefix can include the newline. In "unknown stage", "lunch" fails ParseStage, so
  // Examine skips the entry and only the load's error refuses the file.
  const std::vector<Case> cases = {
      {"valid", "version: 1.0\nconfig:\n  - stage: postReady\n    tasks:\n      - task: setHostName\n", std::nullopt, ""},
      {"no tasks at all", "version: \"1.0\"\n", std::nullopt, ""},
      {"wrong version", "version: 1.1\n", 1,
       "Invalid Morvath configuration file agent-config.yml: Unrecognized configuration version: '1.1'. Supported "
       "version is '1.0'. (line 1, column 10)\n"},
      {"missing", std::nullopt, 1, "Invalid Morvath configuration file agent-config.yml: Failed to read"},
      {"unknown task", "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: makeCoffee\n", 1,
       "Invalid Morvath configuration file agent-config.yml: "},
      {"task refuses its inputs",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setHostName\n        inputs:\n"
       "          hostName: broken\n",
       1, "Invalid Morvath configuration file agent-config.yml: "},
      {"unknown stage", "version: 1.0\nconfig:\n  - stage: lunch\n    tasks:\n      - task: setHostName\n", 1,
       "Invalid Morvath configuration file agent-config.yml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeUtil f;
    // Without content no file exists at the path, so the load fails with "Failed to read".
    if (c.content) f.file->AddFile(path, *c.content);
    auto o = Validate(f);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
    // runCmd opens the log files before loading, so Initialize is called once on every outcome, a
    // missing file included.
    EXPECT_EQ(f.logger->InitializeCalls(), 1) << "the log files are opened first";
    if (c.exitCode) {
      EXPECT_THAT(o.err, StartsWith(c.errPrefix));
      // A refused file prints nothing to out, because Assert ends the process before the "Valid"
      // line is written.
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.out, "Valid Morvath configuration file agent-config.yml\n");
    }
  }
}

// "Valid" only for a configuration that runs as written: a key the agent
// ignores at the top of the file, or a task in a stage where it never runs,
// is refused with its place in the file; what the agent merely ignores
// inside an entry is a warning.
TEST(Validate, WhatTheAgentWouldIgnoreIsNamedWithItsPlace) {
  const std::string& path = morvath::common::config::Paths().AgentConfigPath;
  const std::string prefix = "Invalid Morvath configuration file agent-config.yml: ";
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> errors;  // none: valid
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"a misspelt top-level key",
       "version: 1.0\n"
       "configs:\n"
       "  - stage: boot\n"
       "    tasks:\n"
       "      - task: extendRootPartition\n",
       {"line 2, column 1: unknown key \"configs\" at the top of the file: the agent reads only \"version\" and "
        "\"config\" there and ignores this key with everything under it; did you mean \"config\"?"},
       {}},
      {"a task in a stage where it never runs",
       "version: 1.0\n"
       "config:\n"
       "  - stage: postReady\n"
       "    tasks:\n"
       "      - task: executeScript\n"
       "      - task: setAdminAccount\n",
       {"line 6, column 9: task \"setAdminAccount\" in stage \"postReady\" (line 3, column 5) never runs in that "
        "stage: it runs in: preReady. At boot the agent would skip it and record it as a success."},
       {}},
      {"both, each named",
       "version: 1.0\n"
       "config:\n"
       "  - stage: boot\n"
       "    tasks:\n"
       "      - task: startSormid\n"
       "Version: 2\n",
       {"line 5, column 9: task \"startSormid\" in stage \"boot\" (line 3, column 5) never runs in that stage: it "
        "runs in: postReady, postReadyUserData. At boot the agent would skip it and record it as a success.",
        "line 6, column 1: unknown key \"Version\" at the top of the file: the agent reads only \"version\" and "
        "\"config\" there and ignores this key with everything under it; did you mean \"version\"?"},
       {}},
      {"keys inside entries and inputs",
       "version: 1.0\n"
       "config:\n"
       "  - stage: postReady\n"
       "    when: always\n"
       "    tasks:\n"
       "      - task: setHostName\n"
       "        inputs:\n"
       "          hostName: web-1\n"
       "          hostname: web-2\n"
       "      - task: writeFile\n"
       "        input:\n"
       "          - content: x\n",
       {"line 4, column 5: unknown key \"when\" in the entry of stage \"postReady\": the agent reads only \"stage\" "
        "and \"tasks\" there and ignores it",
        "line 9, column 11: unknown key \"hostname\" in the inputs of task \"setHostName\" in stage \"postReady\": "
        "the task does not read it and ignores it; did you mean \"hostName\"?",
        "line 11, column 9: unknown key \"input\" in the entry of task \"writeFile\" in stage \"postReady\": the "
        "agent reads only \"task\" and \"inputs\" there and ignores it; did you mean \"inputs\"?"},
       {}},
      {"a task only the agent schedules is a warning",
       "version: 1.0\n"
       "config:\n"
       "  - stage: preReady\n"
       "    tasks:\n"
       "      - task: setTpm\n",
       {},
       {"line 5, column 9: task \"setTpm\" in stage \"preReady\" is ignored: only the agent's built-in task list "
        "schedules it"}},
      {"a top-level key that holds what an alias uses",
       "version: 1.0\n"
       "shared: &name\n"
       "  hostName: web-1\n"
       "config:\n"
       "  - stage: postReady\n"
       "    tasks:\n"
       "      - task: setHostName\n"
       "        inputs: *name\n",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeUtil f;
    f.file->AddFile(path, c.content);
    auto o = Validate(f);
    if (c.errors.empty()) {
      EXPECT_EQ(o.exitCode, std::nullopt) << o.err;
      EXPECT_EQ(o.out, "Valid Morvath configuration file agent-config.yml\n");
    } else {
      EXPECT_EQ(o.exitCode, 1);
      std::string want = prefix;
      for (size_t i = 0; i < c.errors.size(); ++i) want += (i ? "\n" : "") + c.errors[i];
      EXPECT_EQ(o.err, want + "\n");
      EXPECT_EQ(o.out, "");
    }
    // Warnings are compared exactly and in order. setTpm is only a warning because Examine checks
    // IsBuiltInOnlyTask before the stage rule, so that file stays valid.
    EXPECT_EQ(f.logger->Messages(types::LogKind::kWarn), c.warnings);
  }
}

// What validate says of a file, with the agent's own tasks.
struct Verdict {
  testing::StopOutcome outcome;
  std::vector<std::string> warnings;
};
// Runs runCmd without replacing the constructors, so each task decodes its real inputs. Scoped
// objects set ProtectedRoots to C:\Windows and set ProgramData for the call. The wallpaper image
// named by setWallpaper in everyTask is added, so that entry finds its file.
Verdict ValidateWithTheAgentsTasks(const std::string& content) {
  morvath::common::config::ScopedPaths paths{
      [](morvath::common::config::PathValues& p) { p.ProtectedRoots = {R"(C:\Windows)"}; }};
  morvath::common::process::ScopedEnvVar programData("ProgramData", R"(C:\ProgramData)");
  testing::FakeUtil f;
  // Paths() is read after the ScopedPaths above, so the file is added where this run looks for it.
  f.file->AddFile(morvath::common::config::Paths().AgentConfigPath, content);
  f.file->AddFile(R"(C:\ProgramData\Talvern\Morvath\wallpaper\sea.jpg)", "jpeg");
  auto outcome = testing::RunCapturingStop([&] { runCmd(f.util); });
  return {std::move(outcome), f.logger->Messages(types::LogKind::kWarn)};
}

// The mistakes an administrator makes, each refused with what is wrong and
// where: the key or value as written, its line and column, and the key or
// name meant where one is near. A refusal never gives a wrong reason.
TEST(Validate, MistakesAreRefusedNamingWhatAndWhere) {
  const std::string head = "version: \"1.0\"\nconfig:\n";
  auto postReady = [&](const std::string& tasks) { return head + "  - stage: postReady\n    tasks:\n" + tasks; };
  auto script = [&](const std::string& item) {
    return postReady("      - task: executeScript\n        inputs:\n          - " + item);
  };
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> fragments;  // each in the refusal
    // A text that must not appear. For the merge key, runCmd drops the load's own failure when
    // MergeKeys is not empty. "Expected required field", caused by keys the merge would have
    // brought in, is therefore not given as a reason.
    std::string absent = {};             // a wrong reason that must not appear
  };
  const std::vector<Case> cases = {
      {"a key of the inputs in the wrong case",
       postReady("      - task: setHostName\n        inputs:\n          hostname: web01\n"),
       {"line 7, column 11: unknown key \"hostname\" in the inputs of task \"setHostName\" in stage \"postReady\"",
        "did you mean \"hostName\"?"}},
      {"\"input\" for \"inputs\"", postReady("      - task: setHostName\n        input:\n          hostName: web01\n"),
       {"line 6, column 9: unknown key \"input\" in the entry of task \"setHostName\" in stage \"postReady\"",
        "did you mean \"inputs\"?"}},
      {"the stages in a second document", "version: \"1.0\"\n---\nconfig:\n  - stage: postReady\n    tasks:\n"
                                          "      - task: setHostName\n",
       {"line 2, column 1: a YAML document after the first starts here"}},
      {"a merge key", head + "  - stage: postReady\n    tasks:\n      - task: executeScript\n        inputs:\n"
                             "          - &common\n            runAs: admin\n            frequency: once\n"
                             "            content: echo 1\n          - <<: *common\n            content: echo 2\n",
       {"line 11, column 13: merge key \"<<\": the agent does not read YAML merge keys"},
       "Expected required field"},
      {"the version key in capitals", "Version: \"1.0\"\n",
       {"Unrecognized configuration version: ''. Supported version is '1.0'. (line 1, column 1)",
        "line 1, column 1: unknown key \"Version\" at the top of the file", "did you mean \"version\"?"}},
      {"\"stages\" for \"stage\"", head + "  - stages: postReady\n    tasks:\n      - task: setHostName\n",
       {"Invalid Stage:  (line 3, column 5)",
        "line 3, column 5: unknown key \"stages\" in a stage entry without a stage", "did you mean \"stage\"?"}},
      {"\"name\" for \"task\"", postReady("      - name: setHostName\n"),
       {"Unrecognized task: (line 5, column 9)",
        "line 5, column 9: unknown key \"name\" in a task entry without a task in stage \"postReady\""}},
      {"\"task\" for \"tasks\"", head + "  - stage: postReady\n    task:\n      - task: setHostName\n",
       {"'tasks' field was not detected for stage: postReady (line 3, column 5)",
        "line 4, column 5: unknown key \"task\" in the entry of stage \"postReady\"", "did you mean \"tasks\"?"}},
      {"a password type in the wrong case",
       head + "  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n        inputs:\n"
              "          password:\n            type: Random\n",
       {"Admin password type is not valid. The type is \"Random\"; the accepted types are \"random\", \"static\", "
        "\"encrypted\", \"doNothing\". (line 8, column 19; did you mean \"random\"?)"}},
      {"a task name in the wrong case", postReady("      - task: setHostname\n"),
       {"Unrecognized task: setHostname (line 5, column 15; did you mean \"setHostName\"?)"}},
      {"a task name with a letter missing", postReady("      - task: executeScrpt\n"),
       {"Unrecognized task: executeScrpt (line 5, column 15; did you mean \"executeScript\"?)"}},
      {"a stage name in the wrong case", head + "  - stage: postready\n    tasks:\n      - task: setHostName\n",
       {"Invalid Stage: postready (line 3, column 12; did you mean \"postReady\"?)"}},
      {"a frequency in capitals", script("frequency: Once\n            runAs: admin\n            content: x\n"),
       {"'Once' isn't a valid frequency value. (line 7, column 24; did you mean \"once\"?)"}},
      {"a runAs not accepted", script("frequency: once\n            runAs: system\n            content: x\n"),
       {"'system' isn't a valid runAs. (line 8, column 20)"}},
      {"a script type in the wrong case",
       script("frequency: once\n            runAs: admin\n            type: PowerShell\n            content: x\n"),
       {"'PowerShell' isn't a valid script type. (line 9, column 19; did you mean \"powershell\"?)"}},
      {"a required field missing", script("frequency: once\n            runAs: admin\n"),
       {"Expected required field 'content' for executeScript task (line 7, column 13)"}},
      {"a required field under a key in the wrong case", script("frequency: once\n            runas: admin\n"
                                                                "            content: x\n"),
       {"Expected required field 'runAs' for executeScript task (line 7, column 13)",
        "line 8, column 13: unknown key \"runas\" in the inputs of task \"executeScript\"", "did you mean \"runAs\"?"}},
      {"a task twice in one stage", postReady("      - task: startSormid\n      - task: startSormid\n"),
       {"task:startSormid should be unique and only invoke once (line 6, column 15; its first entry is at line 5, "
        "column 15)"}},
      {"a list where a mapping belongs", postReady("      - task: setHostName\n        inputs:\n          - hostName: a\n"),
       {"line 7, column 11: cannot unmarshal a sequence into a mapping"}},
      {"a mapping where a list belongs",
       postReady("      - task: writeFile\n        inputs:\n          frequency: once\n          destination: D:\\a\n"),
       {"line 7, column 11: cannot unmarshal a mapping into a list"}},
      {"a tab in the indentation", head + "  - stage: postReady\n    tasks:\n\t- task: setHostName\n", {"line 5"}},
      {"empty inputs of a task that needs them", postReady("      - task: executeScript\n        inputs:\n"),
       {"Expected required valid 'inputs' for executeScript task (line 5, column 9)"}},
      {"a key twice in one mapping",
       postReady("      - task: setHostName\n        inputs:\n          hostName: a\n          hostName: b\n"),
       {"line 8, column 11: mapping key already defined at line 7"}},
      {"a task only the user data runs", postReady("      - task: sysprep\n"),
       {"line 5, column 9: task \"sysprep\" in stage \"postReady\" (line 3, column 5) never runs in that stage: it "
        "runs in: postReadyUserData."}},
      {"a frequency written as a list", script("frequency: [once]\n            runAs: admin\n            content: x\n"),
       {"line 7, column 24: cannot unmarshal a sequence into a text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = ValidateWithTheAgentsTasks(c.content);
    // Every case here is refused with exit code 1 and nothing on out.
    EXPECT_EQ(v.outcome.exitCode, 1) << v.outcome.out;
    EXPECT_EQ(v.outcome.out, "");
    EXPECT_THAT(v.outcome.err, StartsWith("Invalid Morvath configuration file agent-config.yml: "));
    // A fragment may come from the load error or from a finding, and several cases check both. For
    // example, "stages" yields the loader's "Invalid Stage" together with the unknown key and the
    // name it is near.
    for (const auto& fragment : c.fragments) EXPECT_THAT(v.outcome.err, HasSubstr(fragment));
    if (!c.absent.empty()) {
      EXPECT_THAT(v.outcome.err, Not(HasSubstr(c.absent)));
    }
  }
}

// Sound configurations are valid without a warning: every task with the
// inputs it takes, and the layouts YAML allows.
TEST(Validate, SoundConfigurationsAreValid) {
  // everyTask spreads its tasks over five stages, each task in a stage it runs in. addRoutes
  // appears in network and postReadyUserData, and executeScript in preReady and postReady, so no
  // stage holds a task twice, which the uniqueness rule would refuse.
  const std::string everyTask = R"(# The machine's own settings, every task the file may name.
version: "1.0"
config:
  - stage: boot
    tasks:
      - task: extendRootPartition
  - stage: network
    tasks:
      - task: addRoutes
        inputs:
          persistent: true
  - stage: preReady
    tasks:
      - task: setAdminAccount
        inputs:
          name: Operator
          password:
            type: random
      - task: setDnsSuffix
        inputs:
          suffixes:
            - $REGION.example.com
            - example.com
      - task: enableOpenSsh
      - task: setWallpaper
        inputs:
          path: C:\ProgramData\Talvern\Morvath\wallpaper\sea.jpg
          attributes: [hostName, instanceId, privateIpAddress, memory]
          instanceTags: [Name, Team]
      - task: executeScript
        inputs:
          - frequency: once
            type: powershell
            runAs: localSystem
            arguments: [-NoProfile]
            content: |-
              Set-TimeZone -Id 'UTC'
  - stage: postReady
    tasks:
      - task: setHostName
        inputs:
          hostName: web-01
          reboot: true
      - task: startSormid
      - task: optimizeRilto
      - task: enableJumboFrames
      - task: initializeVolume
        inputs:
          initialize: devices
          devices:
            - device: xvdb
              name: data
              letter: D
              partition: gpt
            - device: /dev/nvme1n1
              partition: mbr
      - task: writeFile
        inputs:
          - frequency: always
            destination: C:\ProgramData\App\settings.ini
            content: "a=1"
      - task: executeProgram
        inputs:
          - frequency: once
            path: '%ProgramData%\Tools\setup.exe'
            arguments: [/quiet, /norestart]
            runAs: localSystem
      - task: executeScript
        inputs:
          - frequency: always
            type: batch
            runAs: admin
            content: echo ready
            detach: true
  - stage: postReadyUserData
    tasks:
      - task: sysprep
        inputs:
          shutdown: true
          clean: true
      - task: addRoutes
)";
  // Layouts YAML allows that must load the same way: markers around one document, an empty
  // document after the first, flow style, an anchor used from two stages, and empty inputs of
  // tasks that take none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"every task with its inputs", everyTask},
      {"only the version", "version: \"1.0\"\n"},
      {"the version unquoted, no stages", "version: 1.0\nconfig: []\n"},
      {"document markers around the one document", "---\nversion: \"1.0\"\nconfig:\n  - stage: postReady\n"
                                                   "    tasks:\n      - task: startSormid\n...\n"},
      {"an empty document after the first", "version: \"1.0\"\n---\n# nothing more\n"},
      {"flow style", "{version: '1.0', config: [{stage: postReady, tasks: [{task: setHostName, inputs: {hostName: "
                     "web-01}}]}]}\n"},
      {"inputs shared through an anchor",
       "version: \"1.0\"\nscripts: &scripts\n  - {frequency: always, runAs: admin, content: echo 1}\nconfig:\n"
       "  - stage: postReady\n    tasks:\n      - task: executeScript\n        inputs: *scripts\n"
       "  - stage: postReadyUserData\n    tasks:\n      - task: executeScript\n        inputs: *scripts\n"},
      {"empty inputs of a task that takes none", "version: \"1.0\"\nconfig:\n  - stage: postReady\n    tasks:\n"
                                                 "      - task: startSormid\n        inputs: {}\n"
                                                 "      - task: enableJumboFrames\n        inputs:\n"},
      {"setHostName without a name", "version: \"1.0\"\nconfig:\n  - stage: postReadyUserData\n    tasks:\n"
                                     "      - task: setHostName\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const Verdict v = ValidateWithTheAgentsTasks(content);
    EXPECT_EQ(v.outcome.exitCode, std::nullopt) << v.outcome.err;
    EXPECT_EQ(v.outcome.out, "Valid Morvath configuration file agent-config.yml\n");
    // No warning either: none of these files names a task that only the built-in list schedules.
    EXPECT_THAT(v.warnings, IsEmpty());
  }
}

// validate checks the file a boot reads and no other: a file named on its
// command line is refused, naming the file it does check, before anything
// is opened or loaded.
TEST(Validate, AnArgumentIsRefusedNamingTheFileItChecks) {
  testing::FakeUtil f;
  // The file exists and is valid, so only the argument can cause the refusal.
  f.file->AddFile(morvath::common::config::Paths().AgentConfigPath, "version: \"1.0\"\n");
  auto cmd = ConstructCommand(f.util);
  std::ostringstream out, err;
  // RefuseArguments runs as the command's Args check, before RunE, so runCmd is never reached.
  auto st = cmd->Execute({R"(C:\candidate.yml)"}, out, err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().ExitCode(), 1);
  // The path is quoted as written, with its backslash unescaped. The file it checks comes from
  // Paths().
  EXPECT_THAT(err.str(),
              HasSubstr("validate takes no arguments, received 1 (\"C:\\candidate.yml\"): it checks only the agent "
                        "configuration file " +
                        morvath::common::config::Paths().AgentConfigPath + ", never a file named on its command line"));
  EXPECT_EQ(out.str(), "");
  // No log files are opened, because the refusal comes before runCmd.
  EXPECT_EQ(f.logger->InitializeCalls(), 0) << "nothing is checked";
}

TEST(Validate, Texts) {
  testing::FakeUtil f;
  auto cmd = ConstructCommand(f.util);
  EXPECT_EQ(cmd->Short, "Validate agent config file agent-config.yml");
  // Long holds a fixed path rather than Paths().AgentConfigPath, so it reads the same whatever
  // paths are set.
  EXPECT_EQ(cmd->Long,
            "Validate agent config file C:\\ProgramData\\Talvern\\Morvath\\config\\agent-config.yml. E.g \n\tmorvath "
            "validate");
}

}  // namespace
}  // namespace morvath::agent::cli::validate
