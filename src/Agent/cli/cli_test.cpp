/*
 * Runs the command tree through ExecuteRootCmd over a fresh FakeUtil record with the administrator
 * check overridden. The tests capture what commands print on std::cout and on the given streams.
 * They check returned statuses and exit codes, help texts, refusals of unknown commands, flags and
 * argument counts, and that the log files are closed once per call. RunCommand shows an
 * administrator's run stopping the process with code 2 when the log files can't be opened. The
 * last test checks which FakeUtil fields start filled.
 */
#include "Agent/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "Agent/cli/internal/cmdtree/cmdtree.h"
#include "Common/process/stop.h"
#include "Common/scope/scoped_override.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::cli {
namespace {

// Captures what the commands write on standard output.
class CaptureStdout {
 public:
  // buf_ is declared before old_, so it is built by the time old_'s initializer hands its buffer
  // to std::cout.
  CaptureStdout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  // Restores the saved buffer in the destructor body, which runs before buf_ is destroyed, so
  // std::cout never points at a dead buffer.
  ~CaptureStdout() { std::cout.rdbuf(old_); }
  std::string Text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

using AdminCheckScope = morvath::common::scope::ScopedOverride<&morvath::agent::cli::internal::cmdtree::CheckRunAsAdminFunc>;

struct Outcome {
  Status status;
  std::string out, err;
  // How many times CloseFiles was called on the fake logger during the call.
  int closeFiles;
};

// A fresh FakeUtil per call, so the close count starts at zero. Text printed on std::cout comes
// first in out, then what was written to the given stream.
Outcome RunTree(const std::vector<std::string>& args, std::function<Result<bool>()> admin) {
  // The override lasts until RunTree returns, so every command in the tree sees this answer.
  AdminCheckScope scope(std::move(admin));
  testing::FakeUtil f;
  std::ostringstream out, err;
  Status s = Ok();
  std::string printed;
  {
    CaptureStdout capture;
    s = ExecuteRootCmd(args, f.util, out, err);
    printed = capture.Text();
  }
  return {s, printed + out.str(), err.str(), f.logger->CloseFilesCalls()};
}

using morvath::agent::cli::internal::cmdtree::kNotAdministrator;

TEST(ExecuteRootCmd, AdministratorCheckAndVersion) {
  auto yes = [] { return Result<bool>(true); };
  auto no = [] { return Result<bool>(false); };
  auto broken = []() -> Result<bool> { return Fail(Error("token query failed")); };

  auto version = RunTree({"version"}, no);
  EXPECT_TRUE(version.status);
  EXPECT_EQ(version.out, "2.0.2046");
  // ExecuteRootCmd's scope guard closes the log files once however the tree returns.
  EXPECT_EQ(version.closeFiles, 1) << "the log files are closed when the tree returns";

  auto help = RunTree({}, yes);
  EXPECT_TRUE(help.status);
  EXPECT_TRUE(help.out.starts_with("Morvath command line tool, providing commands like \n\tsysprep")) << help.out;
  EXPECT_THAT(help.out, ::testing::ContainsRegex("\n  version +Get executable version\n"));

  auto refused = RunTree({}, no);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Message(), morvath::agent::cli::internal::cmdtree::kNotAdministrator);
  EXPECT_NE(refused.err.find("Error: You must have administrative permissions to run this command."), std::string::npos);
  // A refused administrator check returns before the root command prints its help.
  EXPECT_EQ(refused.out.find("Morvath command line tool"), std::string::npos) << "help must not be printed";

  auto warned = RunTree({}, broken);
  EXPECT_TRUE(warned.status);
  // A failing check only warns and goes on: the warning and the help follow each other with no
  // separator.
  EXPECT_TRUE(warned.out.starts_with(
      "Warning! Unable to verify administrative permissions for current user: token query failedMorvath command"))
      << warned.out;

  // The wallpaper runs at every user's logon: no administrator check, so a
  // refused command line is the command's own error.
  auto wallpaper = RunTree({"wallpaper", "a", "b", "c", "d"}, no);
  ASSERT_FALSE(wallpaper.status);
  EXPECT_EQ(wallpaper.status.error().Message(), "accepts at most 3 arg(s), received 4");
  // The root help from the earlier call lists wallpaper among the commands.
  EXPECT_THAT(help.out, ::testing::ContainsRegex("\n  wallpaper +Set wallpaper command for Morvath\n"));

  auto unknown = RunTree({"frobnicate"}, yes);
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().Message(), "unknown command \"frobnicate\" for \"morvath\"");
  auto badFlag = RunTree({"version", "--bogus"}, yes);
  ASSERT_FALSE(badFlag.status);
  EXPECT_EQ(badFlag.status.error().Message(), "unknown flag: --bogus");
}

TEST(ExecuteRootCmd, TheHiddenInternalGroupHoldsTheGuardedRemovalCommand) {
  auto yes = [] { return Result<bool>(true); };
  auto no = [] { return Result<bool>(false); };
  // The internal group is hidden from the root help, yet invoking it by name prints its own
  // listing.
  EXPECT_EQ(RunTree({}, yes).out.find("internal"), std::string::npos);
  auto group = RunTree({"internal"}, yes);
  EXPECT_TRUE(group.status);
  EXPECT_NE(group.out.find("remove-legacy-agent Remove Pellix or Morvath v1."), std::string::npos) << group.out;

  // With no arguments past the command the refusal comes from the administrator check; tooMany,
  // with the check passing, then fails on its argument count.
  auto refused = RunTree({"internal", "remove-legacy-agent"}, no);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Message(), morvath::agent::cli::internal::cmdtree::kNotAdministrator);
  auto tooMany = RunTree({"internal", "remove-legacy-agent", "a", "b"}, yes);
  ASSERT_FALSE(tooMany.status);
  EXPECT_EQ(tooMany.status.error().Message(), "accepts at most 1 arg(s), received 2");
}

// What the tree itself refuses, per command: the error and the exit code the
// process ends with (never 0; `status` uses 4, its code for "other error").
TEST(ExecuteRootCmd, RefusedCommandLinesCarryTheCommandsExitCode) {
  auto yes = [] { return Result<bool>(true); };
  auto no = [] { return Result<bool>(false); };
  struct Case {
    std::vector<std::string> args;
    bool admin;
    std::string message;
    int exitCode;
  };
  // status refuses with exit code 4, every other command with 1, whether the refusal comes from
  // the check, a flag or an argument count.
  const std::vector<Case> cases = {
      {{"status"}, false, kNotAdministrator, 4},
      {{"status", "a", "b"}, true, "accepts at most 1 arg(s), received 2", 4},
      {{"status", "--bogus"}, true, "unknown flag: --bogus", 4},
      {{"collect-logs"}, false, kNotAdministrator, 1},
      {{"get-agent-config", "-x"}, true, "unknown shorthand flag: 'x' in -x", 1},
      {{"validate"}, false, kNotAdministrator, 1},
      {{"encrypt-password"}, false, kNotAdministrator, 1},
      {{"internal"}, false, kNotAdministrator, 1},
      {{"internal", "randomize-password"}, true, "required flag(s) \"username\" not set", 1},
      {{"internal", "randomize-password", "-u", "Jane", "Doe"}, true, "accepts at most 0 arg(s), received 1", 1},
      {{"internal", "randomize-password", "-u", "Jane"}, false, kNotAdministrator, 1},
      {{"run-task", "add-routes"}, false, kNotAdministrator, 1},
      {{"run-task", "add-routes", "--persistent=maybe"}, true,
       "invalid argument \"maybe\" for \"persistent\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax", 1},
      // A mistyped subcommand of a group fails as a mistyped command does.
      {{"run-task", "add-route"}, true, "unknown command \"add-route\" for \"morvath run-task\"", 1},
      {{"internal", "bogus"}, true, "unknown command \"bogus\" for \"morvath internal\"", 1},
  };
  // Each case runs in its own RunTree; SCOPED_TRACE names failures by the joined arguments, e.g.
  // "status a b ".
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Both lambdas are wrapped in the same std::function type so the conditional operator has one
    // result type.
    auto r = RunTree(c.args, c.admin ? std::function<Result<bool>()>(yes) : std::function<Result<bool>()>(no));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), c.message);
    EXPECT_EQ(r.status.error().ExitCode(), c.exitCode);
  }
}

TEST(ExecuteRootCmd, GroupsShowTheirHelpAndInternalStaysHidden) {
  auto yes = [] { return Result<bool>(true); };
  auto root = RunTree({}, yes);
  EXPECT_THAT(root.out, ::testing::Not(::testing::HasSubstr("internal")));
  EXPECT_THAT(root.out, ::testing::ContainsRegex("\n  run-task +Morvath v2 tasks\n"));
  EXPECT_THAT(root.out, ::testing::ContainsRegex("\n  status +Get the status of the Morvath service\n"));

  auto internal = RunTree({"internal"}, yes);
  ASSERT_TRUE(internal.status);
  EXPECT_TRUE(internal.out.starts_with(
      "Set of tools used internally by Morvath.\n\nUsers should NOT create dependencies on these sub-commands.\n"))
      << internal.out;
  EXPECT_THAT(internal.out, ::testing::ContainsRegex("\n  randomize-password +Randomize the password of the given user.\n"));

  auto runTask = RunTree({"run-task"}, yes);
  ASSERT_TRUE(runTask.status);
  EXPECT_TRUE(runTask.out.starts_with("Morvath v2 tasks as supported in agent-config.yml and user data.\n"));
  EXPECT_THAT(runTask.out, ::testing::ContainsRegex("\n  add-routes +Add network routes\n"));

  // --help prints the command's long help, including the exit-code table and the block flag.
  auto status = RunTree({"status", "--help"}, yes);
  EXPECT_TRUE(status.out.starts_with(
      "By default, this command will return the status of the Morvath service. \n"
      "The process exit code will determine the service state:\n"
      "\t0 - Indicates the service ran and was successful\n"
      "\t1 - Indicates the service ran and failed\n"
      "\t2 - Indicates the service is still running\n"
      "\t3 - Indicates the service is in an unknown state\n"
      "\t4 - Indicates some other error occurred\n"
      "\t5 - Indicates the service is not running. The '--block' flag blocks the 'Morvath.exe status' command "
      "until the Morvath service stops.\n"))
      << status.out;
  EXPECT_THAT(status.out, ::testing::HasSubstr(
                              "-b, --block   Block the 'Morvath.exe status' command until the Morvath service stops."));

  auto version = RunTree({"version", "--help"}, yes);
  EXPECT_TRUE(version.out.starts_with("Get executable version. E.g \n\tmorvath version\n")) << version.out;
}

TEST(ExecuteRootCmd, RunCommand) {
  testing::FakeUtil f;
  // Builds the tree directly to check its order: the service's command is the first child.
  auto root = morvath::agent::cli::internal::cmdtree::GetCommand(f.util);
  ASSERT_FALSE(root->Commands().empty());
  EXPECT_EQ(root->Commands().front()->Name(), "run") << "the service's command comes first";
  EXPECT_EQ(root->Commands().front()->Short, "To run Morvath");

  // A non-administrator is refused before the command opens anything.
  auto refused = RunTree({"run"}, [] { return Result<bool>(false); });
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Message(), morvath::agent::cli::internal::cmdtree::kNotAdministrator);

  // An administrator's run opens the log files first: without them the
  // process ends with exit code 2 before the agent starts.
  AdminCheckScope admin([] { return Result<bool>(true); });
  // Turns a process stop into a thrown ProcessStopped carrying the code and message, so the test
  // survives the run's exit.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  f.logger->FailOperation("Initialize", Error("disk gone"));
  std::ostringstream out, err;
  // A normal return means the run went on without its log files, which the test reports as a
  // failure.
  try {
    (void)ExecuteRootCmd({"run"}, f.util, out, err);
    ADD_FAILURE() << "the run went on without its log files";
  } catch (const morvath::common::process::ProcessStopped& stop) {
    EXPECT_EQ(stop.code, 2);
    EXPECT_EQ(stop.message, "Failed to initialize the log files: disk gone");
  }
  // The log files were opened exactly once, and that failure ended the run.
  EXPECT_EQ(f.logger->InitializeCalls(), 1);
  EXPECT_TRUE(f.evtlog->Events().empty()) << "the agent run never started";
}

}  // namespace
}  // namespace morvath::agent::cli

namespace morvath::testing {
namespace {

TEST(FakeUtil, EveryFieldButTheConsolePortIsAFake) {
  FakeUtil f;
  const auto& u = f.util;
  EXPECT_TRUE(u.Reg && u.Serial && u.Imds && u.Logger && u.Wmi && u.File && u.Json && u.Runner && u.Svc && u.Evtlog &&
              u.Disk && u.RunAs && u.User && u.Creds && u.Permission && u.Clock && u.Desktop && u.Power);
  // Sp starts empty; a test sets it, or a serial-port wait fills it from the port the fake finds.
  EXPECT_FALSE(u.Sp);
  // The record's logger and f.logger are the same object, so checks on f.logger see every line the
  // code logs.
  EXPECT_EQ(u.Logger.get(), f.logger.get());
  f.util.Sp = f.sp;
  EXPECT_TRUE(f.util.Sp);
}

}  // namespace
}  // namespace morvath::testing
