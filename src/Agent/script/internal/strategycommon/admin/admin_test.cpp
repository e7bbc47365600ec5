/*
 * Tests for the administrator strategy. QuoteArgForCmd is checked against a table of arguments and
 * their expected escaped forms, and GetCmd against one full line and two refused paths. Run is
 * checked against a StrategyFixture whose fakes append to one shared timeline (start as user,
 * close logs, find process, wait, clean up, open logs). Each Run test goes through RunIt with a
 * recording command builder, then checks the result fields, the timeline order, the logged errors
 * and what the fakes received. The interpreter path is pinned through ScopedPaths, so the expected
 * lines do not depend on the machine.
 */
#include "Agent/script/internal/strategycommon/admin/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "TestSupport/script_timeline.h"

namespace morvath::agent::script::internal::strategycommon::admin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A refusal becomes "error: " plus its message, so accepted and refused arguments can share one
// table of expected strings.
std::string Quoted(std::string_view arg) {
  auto q = QuoteArgForCmd(arg);
  return q ? *q : "error: " + q.error().Message();
}

// Every interpreter special character is escaped, so nothing splits,
// redirects or chains; every percent sign stands between two quoted pieces,
// so no text between two of them can name a variable; the pieces follow the
// Windows argument rule so the program's parser joins them back.
TEST(QuoteArgForCmd, EscapesForTheInterpreterAndTheArgumentRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(^"^")"},
      {"-NoProfile", R"(^"-NoProfile^")"},
      {"a b\tc", "^\"a b\tc^\""},
      {"a&b|c<d>e^f(g)!h", R"(^"a^&b^|c^<d^>e^^f^(g^)^!h^")"},
      {R"(say "hi")", R"(^"say \^"hi\^"^")"},
      {R"(back\\"slash)", R"(^"back\\\\\^"slash^")"},
      {R"(trail\)", R"(^"trail\\^")"},
      {"50%", R"(^"50^"%^"^")"},
      {"%PATH%", R"(^"^"%^"PATH^"%^"^")"},
      {R"(C:\dir\%x)", R"(^"C:\dir\\^"%^"x^")"},
      {"%%", R"(^"^"%^"^"%^"^")"},
      {"a\nb", "error: the argument \"a\\nb\" cannot be passed to the command interpreter: it holds a line break or NUL"},
      {"a\rb", "error: the argument \"a\\rb\" cannot be passed to the command interpreter: it holds a line break or NUL"},
      {std::string("a\0b", 3),
       "error: the argument \"a\\x00b\" cannot be passed to the command interpreter: it holds a line break or NUL"},
  };
  // The input is streamed on failure so the failing row is named; refused rows compare on the
  // whole error text.
  for (const auto& [arg, want] : cases) EXPECT_EQ(Quoted(arg), want) << arg;
}

class AdminTest : public ::testing::Test {
 protected:
  // The preset credentials are what Run must hand to the run-as fake. The awaited-run test checks
  // that the password arrives there and appears in no log line.
  void SetUp() override { ASSERT_TRUE(f_.creds.Preset("Administrator", "S3cret!pw")); }

  internal::Result RunIt(bool detach, bool release, const CommandBuilder& builder = {}) {
    // With no builder given, the default records its five inputs as one line in built_ and returns
    // a fixed command line. Tests can then check what Run passed in and that the run-as fake got
    // that line unchanged.
    CommandBuilder b = builder ? builder : [this](bool d, const std::string& script, const std::vector<std::string>& args,
                                                  const std::string& out, const std::string& err) {
      built_.push_back(Sprintf("%t %s %v %s %s", d, script, args, out, err));
      return ::morvath::Result<std::string>("\"C:\\Windows\\system32\\cmd.exe\" /C line");
    };
    // The output and error paths reach the builder through the fixture's handles; the built_ check
    // shows they resolve to output.tmp and err.tmp beside the script.
    return admin::Run(f_.runtime, b, detach, "C:\\Temp\\Morvath1\\UserScript.bat", {"-x"}, f_.out, f_.err, release);
  }

  // Declared before f_ so the interpreter path is overridden while the fixture is built and for
  // the whole test.
  morvath::common::config::ScopedPaths paths_{[](morvath::common::config::PathValues& p) { p.CmdExe = R"(C:\Windows\system32\cmd.exe)"; }};
  testing::StrategyFixture f_;
  std::vector<std::string> built_;
};

TEST(GetCmd, RedirectsBothStreamsInsideOneQuotedCommand) {
  morvath::common::config::ScopedPaths paths([](morvath::common::config::PathValues& p) { p.CmdExe = R"(C:\Windows\system32\cmd.exe)"; });
  // Only the outer pair of quotes wraps the command and both redirections. The inner quotes around
  // each path survive because /S strips only that outer pair.
  EXPECT_EQ(*GetCmd("(set A=b)&& \"C:\\T\\UserScript.bat\"", R"(C:\T x\output.tmp)", R"(C:\T x\err.tmp)"),
            R"("C:\Windows\system32\cmd.exe" /V:OFF /S /C "(set A=b)&& "C:\T\UserScript.bat" 1> "C:\T x\output.tmp" 2> "C:\T x\err.tmp"")");
  // A path holding a double quote, or a name between two percent signs, is refused rather than
  // quoted.
  EXPECT_FALSE(GetCmd("x", R"(C:\T"\output.tmp)", R"(C:\T\err.tmp)"));
  EXPECT_FALSE(GetCmd("x", R"(C:\T\output.tmp)", R"(C:\%T%\err.tmp)"));
}

// The files are closed before the start; the agent's files are released
// once the script has started and reconnected after it ended.
TEST_F(AdminTest, AwaitedRunStartsThenReleasesWaitsAndReconnects) {
  // 4242 is the id the fake start reports by default, as the message in ProcessNotFound shows.
  f_.runner.SetProcessExitCode(4242, 0);
  internal::Result r = RunIt(false, true);
  EXPECT_TRUE(r.IsSuccessful);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.Err);
  // Both stream files are already closed when the start happens, and the state file is still held
  // then. The agent's logs are closed only after the start and reopened only after clean up.
  EXPECT_THAT(f_.timeline.events,
              ElementsAre("start as user (open stream files: 0, state file held: true)", "close logs", "find process",
                          "wait", "clean up", "open logs"));
  EXPECT_THAT(built_, ElementsAre("false C:\\Temp\\Morvath1\\UserScript.bat [-x] C:\\Temp\\Morvath1\\output.tmp "
                                  "C:\\Temp\\Morvath1\\err.tmp"));
  EXPECT_THAT(f_.runAs.Calls("RunCommandAsUser"),
              ElementsAre(testing::RecordedCall{"RunCommandAsUser",
                                                {"Administrator", "\"C:\\Windows\\system32\\cmd.exe\" /C line"}}));
  // The password reached the run-as call; the next two checks show it never reached the log and
  // every logon environment was released.
  EXPECT_EQ(f_.runAs.LastPassword(), "S3cret!pw");
  EXPECT_FALSE(f_.logger.ContainsAny("S3cret!pw"));
  EXPECT_EQ(f_.runAs.OutstandingEnvironments(), 0u);
  // Error file first, then the output file.
  std::vector<std::string> closes;
  // The fake filesystem's call log gives the close order: the error file is closed before the
  // output file.
  for (const auto& c : f_.fs->Calls())
    if (c.Op == "Close") closes.push_back(c.Path);
  EXPECT_THAT(closes, ElementsAre("C:\\Temp\\Morvath1\\err.tmp", "C:\\Temp\\Morvath1\\output.tmp"));
}

TEST_F(AdminTest, WithoutReleaseNothingIsClosedOrReopened) {
  // A nonzero exit code is a result, not an error: IsSuccessful is false, ExitCode carries the
  // code and Err stays empty.
  f_.runner.SetProcessExitCode(4242, 3010);
  internal::Result r = RunIt(false, false);
  EXPECT_FALSE(r.IsSuccessful);
  EXPECT_EQ(r.ExitCode, 3010);
  EXPECT_FALSE(r.Err);
  // With release off, neither "close logs" nor "open logs" appears.
  EXPECT_THAT(f_.timeline.events, ElementsAre("start as user (open stream files: 0, state file held: true)",
                                              "find process", "wait", "clean up"));
}

TEST_F(AdminTest, DetachedRunReleasesTheStartAndNothingElse) {
  // The logged process id comes from the start itself; a detached run never looks up or waits for
  // the process.
  f_.runAs.SetNextPid(77);
  internal::Result r = RunIt(true, true);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(f_.timeline.events,
              ElementsAre("start as user (open stream files: 0, state file held: true)", "clean up"));
  EXPECT_TRUE(f_.logger.Contains(types::LogKind::kInfo,
                                 "Script is currently executing. To end it kill the process with id: 77"));
  EXPECT_EQ(f_.runAs.OutstandingEnvironments(), 0u);
}

TEST_F(AdminTest, FailedLogonNamesTheUserAndTheCause) {
  // The logon failure's code survives both message prefixes. ExitCode is -1, and the timeline ends
  // at the start attempt.
  f_.runAs.FailOperation("RunCommandAsUser", Error::WithCode("The user name or password is incorrect.", 1326));
  internal::Result r = RunIt(false, true);
  EXPECT_FALSE(r.IsSuccessful);
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(),
            "failed to run script as admin: failed to run command as user 'Administrator': The user name or password "
            "is incorrect.");
  EXPECT_TRUE(r.Err->HasCode(1326));
  EXPECT_THAT(f_.timeline.events, ElementsAre("start as user (open stream files: 0, state file held: true)"));
}

TEST_F(AdminTest, AnUnbuildableCommandLineStartsNothing) {
  // A builder that fails stops the run before anything starts, and the error file is left with no
  // open handle.
  internal::Result r = RunIt(false, true, [](bool, const std::string&, const std::vector<std::string>&,
                                             const std::string&, const std::string&) -> ::morvath::Result<std::string> {
    return Fail(Error("bad path"));
  });
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "failed to run script as admin: bad path");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(f_.timeline.events.empty());
  EXPECT_EQ(f_.fs->OpenHandles("C:\\Temp\\Morvath1\\err.tmp"), 0);
}

// A process that cannot be opened is not waited for, the task fails with
// the reason, and everything else still happens.
TEST_F(AdminTest, ProcessNotFound) {
  // When the process cannot be opened, there is no wait. The reason is both logged and returned,
  // yet clean up and the log reopen still happen.
  f_.runner.FailOperation("FindProcess", Error("The parameter is incorrect."));
  internal::Result r = RunIt(false, true);
  EXPECT_FALSE(r.IsSuccessful);
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "failed to find process with id '4242': The parameter is incorrect.");
  EXPECT_THAT(f_.logger.Messages(types::LogKind::kError),
              ElementsAre("failed to find process with id '4242': The parameter is incorrect."));
  EXPECT_THAT(f_.timeline.events,
              ElementsAre("start as user (open stream files: 0, state file held: true)", "close logs", "find process",
                          "clean up", "open logs"));
}

TEST_F(AdminTest, StepFailuresAreLoggedAndTheRunGoesOn) {
  // Three independent failures are each logged, in step order (file close, log release,
  // environment clean up), and the run still succeeds.
  f_.fs->FailNext("Close", Error("close failed"));
  f_.runAs.FailOperation("CleanUpEnvironment", Error("unload failed"));
  f_.logger.FailOperation("CloseFiles", Error("log busy"));
  internal::Result r = RunIt(false, true);
  EXPECT_TRUE(r.IsSuccessful);
  EXPECT_THAT(
      f_.logger.Messages(types::LogKind::kError),
      ElementsAre("failed to close error file: close failed",
                  "Failed to release files prior to executeScript task running as the admin user. This may cause the "
                  "task to fail if it runs an 'Morvath.exe reset' or 'Morvath.exe sysprep' command. Error was: Failed "
                  "to close log files: log busy",
                  "failed to clean up environment: unload failed"));
  // No successful release, so nothing to reconnect.
  EXPECT_EQ(f_.logger.InitializeCalls(), 1);
}

TEST_F(AdminTest, ReconnectFailureIsLogged) {
  // A failed log reinitialise is a reconnect failure: it is logged with the admin message and the
  // run stays successful.
  f_.logger.FailOperation("Initialize", Error("disk full"));
  internal::Result r = RunIt(false, true);
  EXPECT_TRUE(r.IsSuccessful);
  EXPECT_TRUE(f_.logger.Contains(
      types::LogKind::kError,
      "Failed to reconnect files after the executeScript task ran as the admin user. Error was: Failed to "
      "reinitialize log files: disk full"));
}

// A script that reset the agent leaves the log files closed and stops the
// telemetry record (here not initialised, so that step reports it).
TEST_F(AdminTest, AfterAResetTheLogFilesStayClosed) {
  // The reset happens while the process runs, so the restore step sees a reset agent and skips
  // "open logs".
  f_.runner.whileRunning = [this] { f_.ResetAgent(); };
  internal::Result r = RunIt(false, true);
  EXPECT_TRUE(r.IsSuccessful);
  EXPECT_THAT(f_.timeline.events,
              ElementsAre("start as user (open stream files: 0, state file held: true)", "close logs", "find process",
                          "wait", "clean up"));
  EXPECT_FALSE(f_.logger.FilesOpen());
  const auto errors = f_.logger.Messages(types::LogKind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Failed to disable logging to telemetry file after the 'executeScript' task ran as "
                                   "the admin user. Error was: "));
}

}  // namespace
}  // namespace morvath::agent::script::internal::strategycommon::admin
