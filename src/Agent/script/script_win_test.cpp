// The four strategies end to end under Wine: the real command interpreter,
// runner, file system and run-as-user manager (Wine logs any password on),
// with the project's PowerShell stand-in as PowerShell.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent/script/script.h"
#include "Agent/script/internal/strategycommon/admin/admin.h"
#include "Agent/script/internal/strategycommon/localsystem/localsystem.h"
#include "Agent/state/state.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "Common/win/unique_any_win.h"
#include "Sys/runasuser/runasuser.h"
#include "TestSupport/fake_acl.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/fake_small.h"
#include "TestSupport/scratch_folder_win.h"
#include "TestSupport/standin_win.h"

namespace morvath::agent::script {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace strategies = internal::strategycommon;

// Splits text at line feeds and drops one carriage return per line, so CRLF and LF output compare
// alike. Example: "x\r\ny\r\n" gives {"x", "y"}; a trailing line feed adds no empty last line,
// while an empty line in the middle is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// Wine's log-on gives a token that nothing else accepts: the log-on is this
// process's own token, everything after it (profile, environment block,
// start as that token, clean-up) the system's. Whether a log-on succeeds is
// the fake's business, in the unit tests.
class WineLogonApi final : public morvath::sys::runasuser::LogonApi {
 public:
  // Ignores both names and returns this process's own token with all access; an OpenProcessToken
  // failure becomes an error carrying the system code.
  Result<types::OwnedHandle> LogonUser(const std::optional<std::u16string>&,
                                       const std::optional<std::u16string>&) override {
    morvath::common::win::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, token.put())) {
      return Fail(Error::WithCode("OpenProcessToken", ::GetLastError()));
    }
    return morvath::common::win::Portable(std::move(token));
  }
  Status LoadUserProfile(morvath::sys::runasuser::Handle token, morvath::sys::runasuser::ProfileInfo& profile) override {
    return system_->LoadUserProfile(token, profile);
  }
  Result<types::OwnedHandle> CreateEnvironmentBlock(morvath::sys::runasuser::Handle token) override {
    return system_->CreateEnvironmentBlock(token);
  }
  Result<Started> CreateProcessAsUser(morvath::sys::runasuser::Handle token, const std::u16string& application,
                                      const std::u16string& commandLine, morvath::sys::runasuser::Handle environment) override {
    return system_->CreateProcessAsUser(token, application, commandLine, environment);
  }

 private:
  // Each instance creates its own system implementation for the calls that follow the log-on.
  std::shared_ptr<morvath::sys::runasuser::LogonApi> system_ = morvath::sys::runasuser::NewSystemLogonApi();
};

class ScriptWinTest : public ::testing::Test {
 protected:
  // A fresh scratch folder for every test holds the temporary folder, so runs from different tests
  // never share files.
  void SetUp() override {
    dir_ = morvath::testing::MakeScratchFolder("morvath-script");
    paths_.emplace([&](morvath::common::config::PathValues& p) {
      // Blanks in every path the strategies write into a command line.
      p.LocalTempDir = morvath::common::config::JoinPath({dir_, "Local Temp"});
      // Every PowerShell run in these tests starts the program named by MORVATH_PS_STANDIN,
      // written as a Windows path.
      p.PowerShellExe = morvath::testing::TestDoubleWinPath(MORVATH_PS_STANDIN);
    });
    // The administrator strategies read these credentials; the password is never checked, since
    // WineLogonApi ignores both names.
    ASSERT_TRUE(creds_.Preset("Administrator", "not-checked-by-Wine"));
  }
  void TearDown() override {
    // The path override is dropped before the folder is removed, restoring the configured paths.
    paths_.reset();
    morvath::testing::RemoveScratchFolder(dir_);  // clean-up only
  }

  // By default the run is awaited, takes no PowerShell arguments and does not release files; the
  // script is always named UserScript.
  ScriptOutcome RunWith(RunStrategy& strategy, const std::string& content, bool detach = false,
                     const std::vector<std::string>& args = {}, bool release = false) {
    return script::Run(runtime_, strategy, "UserScript", content, detach, release, args);
  }

  // The path that the last run logged for one of its files ("Script",
  // "Error", "Output").
  std::string LoggedPath(const std::string& label) const {
    std::string path;
    const std::string prefix = label + " file is created at: ";
    // Scans every info message and keeps the last match, returning an empty string when none was
    // logged.
    for (const auto& m : logger_.Messages(types::LogKind::kInfo)) {
      if (m.rfind(prefix, 0) == 0) path = m.substr(prefix.size());
    }
    return path;
  }
  std::string Read(const std::string& path) {
    auto r = fs_.ReadFile(path);
    // A failed read comes back as its message in angle brackets, so a mismatch shows the reason
    // instead of comparing equal to empty output.
    return r ? *r : "<" + r.error().Message() + ">";
  }
  std::string Output() { return Read(LoggedPath("Output")); }

  // Waits (bounded) for the detached process whose id the run logged.
  void WaitForDetached() {
    std::string pid;
    // The process id is the rest of the last info line that starts exactly with this text.
    const std::string prefix = "Script is currently executing. To end it kill the process with id: ";
    for (const auto& m : logger_.Messages(types::LogKind::kInfo)) {
      if (m.rfind(prefix, 0) == 0) pid = m.substr(prefix.size());
    }
    ASSERT_FALSE(pid.empty()) << logger_.Dump();
    // Only SYNCHRONIZE is requested, which is all WaitForSingleObject needs.
    morvath::common::win::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid))));
    // A process that has already ended may be gone.
    if (process) {
      // Waits at most 30000 ms; a timeout fails the test instead of hanging it.
      ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    }
  }

  // Optional, so SetUp can build it once the scratch folder exists and TearDown can drop it first.
  std::optional<morvath::common::config::ScopedPaths> paths_;
  std::string dir_;
  morvath::common::fs::StandardFile fs_;
  morvath::common::runner::RealRunner runner_;
  testing::FakeLogger logger_;
  testing::FakeCredentials creds_;
  // The real run-as-user manager, with only the log-on step replaced.
  morvath::sys::runasuser::Management runAs_{std::make_shared<WineLogonApi>()};
  testing::FakeAclManager acl_;
  // The runtime borrows every member declared above it, so those must be declared and built before
  // it.
  morvath::agent::script::dependencies::Runtime runtime_{logger_, fs_, runner_, runAs_, creds_, &acl_};

  batchLocalSystem batchLocal_{strategies::localsystem::Run};
  batchAdmin batchAdmin_{strategies::admin::Run};
  powerShellLocalSystem psLocal_{strategies::localsystem::Run};
  powerShellAdmin psAdmin_{strategies::admin::Run};
};

struct OutcomeCase {
  const char* name;
  std::string content;
  TaskStatus status;
  std::string output;  // standard output, lines joined by "|"
};

// Example: "a\r\nb\r\n" becomes "a|b", and empty output becomes "".
std::string Joined(const std::string& text) {
  std::string out;
  for (const auto& l : Lines(text)) out += (out.empty() ? "" : "|") + l;
  return out;
}

// Exit codes, error output and the exact execution mode, for both accounts.
TEST_F(ScriptWinTest, BatchScriptsEndToEnd) {
  // The brackets around the echoed mode show the value has no trailing blank. Exit 1 keeps its
  // output but fails, and 3010 runs on. Any text on standard error, even the empty line from
  // echo., fails the run, even with code 3010.
  const OutcomeCase cases[] = {
      {"success", "@echo [%Morvath_Execution_Mode%]\r\n@exit /b 0\r\n", TaskStatus::Success, "[attached]"},
      {"failure", "@echo before\r\n@exit /b 1\r\n", TaskStatus::Failed, "before"},
      {"reboot", "@exit /b 3010\r\n", TaskStatus::Running, ""},
      {"error output", "@echo oops 1>&2\r\n@exit /b 0\r\n", TaskStatus::Failed, ""},
      {"line feed on stderr", "@echo. 1>&2\r\n@exit /b 3010\r\n", TaskStatus::Failed, ""},
  };
  for (RunStrategy* strategy : std::vector<RunStrategy*>{&batchLocal_, &batchAdmin_}) {
    for (const auto& c : cases) {
      logger_.Clear();
      // Arguments holding & and a blank are passed, but the batch strategies drop them, so they
      // never reach the interpreter.
      ScriptOutcome got = RunWith(*strategy, c.content, false, {"-ignored", "a & b"});
      const std::string where = std::string(c.name) + (strategy == &batchAdmin_ ? " as admin" : " as system");
      EXPECT_EQ(got.Status, c.status) << where << "\n" << logger_.Dump();
      // No case returns a run error, failures included: these batch failures come only from exit
      // codes or error output.
      EXPECT_FALSE(got.Err) << where << ": " << got.Err->Message();
      EXPECT_EQ(Joined(Output()), c.output) << where;
    }
  }
  // The logger is cleared before each run, so this checks the last case: a line feed on standard
  // error, run as administrator.
  EXPECT_TRUE(logger_.Contains(types::LogKind::kClientError, "Script produced error output."));
}

// A temporary folder may hold any character a folder name may, the command
// interpreter's own ones included, in a path with blanks or without. Each
// one alone with batch scripts as the system account, whose path the
// interpreter reads after its /C; all of them together with every strategy,
// awaited and detached.
TEST_F(ScriptWinTest, ScriptsRunInFoldersWithTheInterpretersCharacters) {
  // The batch script echoes its own full path (%~f0) in quotes, so the output shows which file
  // ran.
  const std::string batch = "@echo \"%~f0\"\r\n";
  const std::string powershell = "echo 'ran'\r\n";
  struct Case {
    std::string folder;
    RunStrategy* strategy;
    bool detach;
  };
  std::vector<Case> cases;
  // Each special folder name alone, for batch as the system account, awaited only.
  for (const char* folder : {"a(b", "a)b", "a&b", "a^b", "a;b", "a,b=c!d"}) cases.push_back({folder, &batchLocal_, false});
  for (RunStrategy* strategy : std::vector<RunStrategy*>{&batchLocal_, &batchAdmin_, &psLocal_, &psAdmin_}) {
    // One name combining all of them, blanks included, for every strategy both awaited and
    // detached: eight more runs.
    for (bool detach : {false, true}) cases.push_back({"x & (y)^;,=!", strategy, detach});
  }
  for (const auto& c : cases) {
    // Overrides only the temporary folder on top of the fixture's paths, and is undone at the end
    // of each loop pass.
    const morvath::common::config::ScopedPaths temp(
        [&](morvath::common::config::PathValues& p) { p.LocalTempDir = morvath::common::config::JoinPath({dir_, c.folder}); });
    const bool isBatch = c.strategy == &batchLocal_ || c.strategy == &batchAdmin_;
    const std::string where = "in '" + c.folder + "', " + (isBatch ? "batch" : "PowerShell") +
                              ((c.strategy == &batchLocal_ || c.strategy == &psLocal_) ? " as system" : " as admin") +
                              (c.detach ? ", detached" : "");
    logger_.Clear();
    const ScriptOutcome got = RunWith(*c.strategy, isBatch ? batch : powershell, c.detach);
    EXPECT_EQ(got.Status, TaskStatus::Success) << where << "\n" << logger_.Dump();
    // A detached script may still be writing its output, so the test waits for its process before
    // reading.
    if (c.detach) WaitForDetached();
    // Batch prints the logged script path in quotes; PowerShell prints ran.
    EXPECT_EQ(Joined(Output()), isBatch ? "\"" + LoggedPath("Script") + "\"" : "ran") << where;
    // The error file must exist and be empty; a failed read would show up as a bracketed message.
    EXPECT_EQ(Read(LoggedPath("Error")), "") << where;
  }
}

TEST_F(ScriptWinTest, ExitCodeOneIsAClientError) {
  ScriptOutcome got = RunWith(batchLocal_, "@exit /b 1\r\n");
  EXPECT_EQ(got.Status, TaskStatus::Failed);
  // Exactly one client error, with the exit code in its message.
  EXPECT_THAT(logger_.Messages(types::LogKind::kClientError),
              ElementsAreArray({"Script was run successfully but returned a non-zero exit code: 1"}));
}

// More output than any pipe buffer holds, on both streams of an awaited
// script: nothing blocks and every byte arrives.
TEST_F(ScriptWinTest, LargeOutputIsCopiedWhole) {
  std::string big;
  // 40000 numbered lines make 468,890 bytes.
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + "\r\n";
  const std::string bigPath = morvath::common::config::JoinPath({dir_, "big.txt"});
  ASSERT_TRUE(fs_.MkdirAll(dir_, 0777));
  ASSERT_TRUE(fs_.WriteFile(bigPath, big, 0666));
  // type copies the file to standard output, and 3010 keeps the status at running, so the output
  // file must match the source byte for byte.
  ScriptOutcome got = RunWith(batchLocal_, "@type \"" + bigPath + "\"\r\n@exit /b 3010\r\n");
  EXPECT_EQ(got.Status, TaskStatus::Running) << logger_.Dump();
  EXPECT_EQ(Output(), big);

  logger_.Clear();
  // The same file to standard error: the run fails on error output, and the error file holds all
  // of it.
  got = RunWith(batchLocal_, "@type \"" + bigPath + "\" 1>&2\r\n");
  EXPECT_EQ(got.Status, TaskStatus::Failed) << logger_.Dump();
  EXPECT_EQ(Read(LoggedPath("Error")), big);
}

TEST_F(ScriptWinTest, DetachedScriptsSeeTheDetachedMode) {
  for (RunStrategy* strategy : std::vector<RunStrategy*>{&batchLocal_, &batchAdmin_}) {
    logger_.Clear();
    // Exit code 3010 is ignored for a detached run, which succeeds once started.
    ScriptOutcome got = RunWith(*strategy, "@echo [%Morvath_Execution_Mode%]\r\n@exit /b 3010\r\n", true);
    EXPECT_EQ(got.Status, TaskStatus::Success) << logger_.Dump();
    WaitForDetached();
    // The mode variable reads detached inside the script.
    EXPECT_EQ(Joined(Output()), "[detached]");
  }
}

TEST_F(ScriptWinTest, PowerShellScriptsEndToEnd) {
  for (RunStrategy* strategy : std::vector<RunStrategy*>{&psLocal_, &psAdmin_}) {
    logger_.Clear();
    // exit 3010 in PowerShell comes out as running, and the mode variable reads attached, for both
    // accounts.
    ScriptOutcome got = RunWith(*strategy, "echo $env:Morvath_Execution_Mode\r\nexit 3010\r\n");
    EXPECT_EQ(got.Status, TaskStatus::Running) << logger_.Dump();
    EXPECT_EQ(Joined(Output()), "attached");

    logger_.Clear();
    got = RunWith(*strategy, "echo 'fine'\r\n");
    EXPECT_EQ(got.Status, TaskStatus::Success) << logger_.Dump();

    logger_.Clear();
    // Writing to the error stream fails the run even with exit 0.
    got = RunWith(*strategy, "[Console]::Error.WriteLine('bad')\r\nexit 0\r\n");
    EXPECT_EQ(got.Status, TaskStatus::Failed) << logger_.Dump();
  }
}

// PowerShell's own arguments reach it exactly, whether the runner quotes
// them or they pass through the command interpreter.
TEST_F(ScriptWinTest, PowerShellArgumentsArriveUnchanged) {
  // Each argument carries a character that the interpreter or process quoting treats specially: &,
  // |, angle brackets, ^, %, !, parentheses, double quotes, trailing backslashes and non-ASCII
  // letters.
  const std::vector<std::string> args = {"-NoProfile",  "-a & b",       "-x|y",        "-<in>",  "-^caret",
                                         "-50%",        "-%PATH%",      "-%x%y%",      "-(p)",   "-!PATH!",
                                         "-say \"hi\"", "-trail\\",     "-sp ace\\",   "-é ü"};
  for (RunStrategy* strategy : std::vector<RunStrategy*>{&psLocal_, &psAdmin_}) {
    logger_.Clear();
    // The script prints the command-line arguments that PowerShell received, one per line, the
    // first being the program.
    ScriptOutcome got = RunWith(*strategy, "[Environment]::GetCommandLineArgs()\r\n", false, args);
    ASSERT_EQ(got.Status, TaskStatus::Success) << logger_.Dump();
    const auto lines = Lines(Output());
    ASSERT_GT(lines.size(), args.size()) << Output();
    // Skips the program line and compares the following lines, in order, with the given arguments;
    // any lines after them are ignored.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + args.size()), args) << Output();
  }
}

TEST_F(ScriptWinTest, DefaultPowerShellArguments) {
  // The local-system list with no arguments: the default pair, then -Command and the split
  // statement as separate arguments.
  RunWith(psLocal_, "[Environment]::GetCommandLineArgs()\r\n");
  const std::string script = LoggedPath("Script");
  auto lines = Lines(Output());
  ASSERT_FALSE(lines.empty());
  // Drops the program's own path, the first element.
  lines.erase(lines.begin());
  EXPECT_THAT(lines, ElementsAreArray({"-ExecutionPolicy", "Unrestricted", "-Command", ". '", script.c_str(), "'", ";",
                                       "exit $LASTEXITCODE"}));

  logger_.Clear();
  RunWith(psAdmin_, "[Environment]::GetCommandLineArgs()\r\n");
  lines = Lines(Output());
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());
  // The administrator line gives PowerShell the whole statement, mode variable included, as one
  // argument after the default pair.
  const std::string inner = "$env:Morvath_Execution_Mode = 'attached'; . '" + LoggedPath("Script") + "'; exit $LASTEXITCODE";
  EXPECT_THAT(lines, ElementsAreArray({"-ExecutionPolicy", "Unrestricted", inner.c_str()}));
}

}  // namespace
}  // namespace morvath::agent::script
