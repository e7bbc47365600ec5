/*
 * Tests the Windows process runner against real child processes: cmd.exe and a PowerShell test
 * double, all started through RealRunner. Each RunnerTest gets a fresh scratch folder and runner.
 * TestFile wraps a handle from CreateFileW, so the file-output calls can be checked for whether
 * they closed it. The first suite covers argument quoting, capture of both streams, exit codes,
 * missing programs, refusal of NUL, start, wait and exit queries, extra environment and handle
 * inheritance. The second suite installs the double over the configured PowerShell once, then
 * drives the long-lived session through shared state, restart, a session that exits or hangs, and
 * one that cannot start.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "Common/runner/command_line.h"
#include "Common/runner/real_runner.h"
#include "Common/win/unique_any_win.h"
#include "TestSupport/scratch_folder_win.h"
#include "TestSupport/standin_win.h"

namespace morvath::common::runner {
namespace {

using morvath::common::win::Narrow;
using morvath::common::win::UniqueHandle;
using morvath::common::win::Wide;

// Scripts go to cmd.exe as the single argument after /C, so each case is one command line of its
// own.
const std::string& Cmd() { return morvath::common::config::Paths().CmdExe; }

// The stand-in PowerShell of the test build, as a Windows path.
std::string StandinPath() { return morvath::testing::TestDoubleWinPath(MORVATH_PS_STANDIN); }

// An open file as the file-system facade hands it out, with its OS handle.
class TestFile : public types::OpenFile, public types::NativeFile {
 public:
  // CREATE_ALWAYS truncates any earlier file. The read and delete share modes let tests read the
  // file by name while this handle is still open, and let the scratch folder be removed.
  explicit TestFile(std::string path) : path_(std::move(path)) {
    h_.reset(::CreateFileW(Wide(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  const std::string& Name() const override { return path_; }
  // The raw handle value is what the runner redirects the child's stream to.
  std::uintptr_t NativeHandle() const override { return reinterpret_cast<std::uintptr_t>(h_.get()); }
  // The runner closes the file through this call. A second close is reported as an error rather
  // than closing twice, and IsOpen lets tests see which calls closed it.
  Status CloseNative() override {
    if (!h_) return Fail(Error("close " + path_ + ": file already closed"));
    h_.reset();
    return Ok();
  }
  bool IsOpen() const { return h_.valid(); }

 private:
  std::string path_;
  UniqueHandle h_;
};

// Gtest builds the fixture anew for each test, so no runner state or scratch file carries over
// between tests.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = morvath::testing::MakeScratchFolder("morvath-runner"); }
  void TearDown() override { morvath::testing::RemoveScratchFolder(dir_); }
  std::string PathOf(const std::string& name) const { return dir_ + "\\" + name; }
  // Files are held by shared pointer because that is how the runner's file-output calls take them.
  std::shared_ptr<TestFile> NewFile(const std::string& name) { return std::make_shared<TestFile>(PathOf(name)); }

  RealRunner runner_;
  std::string dir_;
};

TEST_F(RunnerTest, ArgumentsReachTheChildUnchanged) {
  // The system's own splitter agrees with the quoting of every argument.
  const std::vector<std::string> args = {"C:\\Program Files\\p.exe", "", "a b", "tab\tx", "q\"q", "end\\",
                                         "sp ace\\", "\\\\\"", "é ü"};
  int argc = 0;
  // The composed line is split back by the system's parser; only an exact round trip of every
  // element passes.
  wchar_t** argv = ::CommandLineToArgvW(Wide(*ComposeCommandLine(args)).c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < argc; ++i) got.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  EXPECT_EQ(got, args);
}

TEST_F(RunnerTest, RunKeepsBothOutputsAndExitCodes) {
  struct Case {
    std::string script;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo  out& echo err 1>&2", 0, " out\r\n", "err \r\n"},
      {"exit 1", 1, "", ""},
      {"echo partial& exit 3010", 3010, "partial\r\n", ""},
  };
  for (const auto& c : cases) {
    types::Command command = types::Command::New(Cmd(), {"/C", c.script});
    types::RunOutput r = runner_.Run(command);
    EXPECT_EQ(r.Stdout, c.out) << c.script;
    EXPECT_EQ(r.Stderr, c.err) << c.script;
    ASSERT_TRUE(command.ProcessState) << c.script;
    EXPECT_EQ(command.ProcessState->ExitCode, c.code);
    // Only a zero exit leaves Err empty; any other code becomes an exit error named "exit status
    // N", and ErrorExitCode recovers N from it.
    if (c.code == 0) {
      EXPECT_FALSE(r.Err) << r.Err->Message();
    } else {
      ASSERT_TRUE(r.Err) << c.script;
      EXPECT_EQ(r.Err->Message(), "exit status " + std::to_string(c.code));
      EXPECT_EQ(runner_.ErrorExitCode(*r.Err), c.code);
    }
  }
}

TEST_F(RunnerTest, LargeOutputsDoNotBlockThePipes) {
  std::string big;
  // Several hundred kilobytes per stream, far more than a pipe buffer. If the runner drained one
  // pipe to its end before reading the other, the child would block on a full pipe and the run
  // would hang.
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + "\r\n";
  {
    // Binary mode writes the \r\n pairs as they are, so the text type prints matches big byte for
    // byte.
    std::ofstream f(Wide(PathOf("big.txt")).c_str(), std::ios::binary);
    f << big;
  }
  types::Command command = types::Command::New(Cmd(), {"/C", "type " + PathOf("big.txt") + "& type " + PathOf("big.txt") + " 1>&2"});
  types::RunOutput r = runner_.Run(command);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Stdout, big);
  EXPECT_EQ(r.Stderr, big);

  auto out = NewFile("out.tmp"), err = NewFile("err.tmp");
  // Stderr is written first here, the reverse of the Run case above, so both filling orders are
  // covered.
  ASSERT_TRUE(runner_.RunCommandAndOutputToFile(Cmd(), {"/C", "type " + PathOf("big.txt") + " 1>&2& type " + PathOf("big.txt")}, {}, out, err));
  EXPECT_EQ(morvath::testing::ReadWholeFile(out->Name()), big);
  EXPECT_EQ(morvath::testing::ReadWholeFile(err->Name()), big);
}

TEST_F(RunnerTest, MissingProgram) {
  const std::string missing = PathOf("no-such-program.exe");
  types::Command command = types::Command::New(missing);
  types::RunOutput r = runner_.Run(command);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->IsNotExist()) << r.Err->Message();
  // A program that never started has no exit state, so ErrorExitCode falls back to -1.
  EXPECT_EQ(runner_.ErrorExitCode(*r.Err), -1);

  types::Command again = types::Command::New(missing);
  types::OutputResult o = runner_.Output(again);
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(o.Err->IsNotExist());

  // The files are left alone when nothing could be started.
  auto out = NewFile("out.tmp"), err = NewFile("err.tmp");
  auto st = runner_.RunCommandAndOutputToFile(missing, {}, {}, out, err);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNotExist());
  // Both files stay open, so the caller still owns them after a failed start.
  EXPECT_TRUE(out->IsOpen() && err->IsOpen());

  auto detached = runner_.RunDetachedCommandAndOutputToFile(missing, {}, {}, out, err);
  ASSERT_FALSE(detached);
  // The detached call reports the same failure behind its own prefix.
  EXPECT_TRUE(detached.error().Message().starts_with("error starting process: ")) << detached.error().Message();
}

// Windows reads a command line only up to its first NUL: an argument holding
// one would start the program with that argument cut and every later one
// lost. Nothing starts, whichever way.
TEST_F(RunnerTest, AnArgumentHoldingNulIsRefused) {
  // The explicit length 13 keeps the NUL and " cut" in the string; the char* constructor would
  // stop at the NUL.
  const std::vector<std::string> args = {"/C", std::string("echo ran\0 cut", 13), "& echo lost"};
  const std::string refused = "exec: argument contains NUL";

  auto out = NewFile("out.tmp"), err = NewFile("err.tmp");
  auto st = runner_.RunCommandAndOutputToFile(Cmd(), args, {}, out, err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), refused);
  EXPECT_TRUE(out->IsOpen() && err->IsOpen());
  // An empty output file shows the child never ran.
  EXPECT_EQ(morvath::testing::ReadWholeFile(out->Name()), "");

  auto detached = runner_.RunDetachedCommandAndOutputToFile(Cmd(), args, {}, out, err);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().Message(), "error starting process: " + refused);

  types::Command command = types::Command::New(Cmd(), args);
  types::RunOutput r = runner_.Run(command);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), refused);
  EXPECT_EQ(r.Stdout, "");
  // No Process is recorded, so nothing was started.
  EXPECT_FALSE(command.Process);
}

TEST_F(RunnerTest, OutputKeepsStandardErrorInTheExitError) {
  types::Command command = types::Command::New(Cmd(), {"/C", "echo result& echo trouble 1>&2& exit 2"});
  // With no Stderr attached, Output keeps the child's standard error as a cause of the exit error,
  // and ExitErrorStderr reads it back.
  types::OutputResult o = runner_.Output(command);
  EXPECT_EQ(o.Output, "result\r\n");
  ASSERT_TRUE(o.Err);
  EXPECT_EQ(o.Err->Message(), "exit status 2");
  EXPECT_EQ(types::ExitErrorStderr(*o.Err), "trouble \r\n");

  // Standard error the caller attached stays the caller's.
  types::Command attached = types::Command::New(Cmd(), {"/C", "echo trouble 1>&2& exit 2"});
  // Once Stderr is attached, the text goes there, and the exit error carries no stderr cause, so
  // ExitErrorStderr gives "".
  attached.Stderr = std::make_shared<std::string>();
  o = runner_.Output(attached);
  EXPECT_EQ(*attached.Stderr, "trouble \r\n");
  EXPECT_EQ(types::ExitErrorStderr(*o.Err), "");
}

TEST_F(RunnerTest, StartWaitFindAndWaitForTermination) {
  types::Command command = types::Command::New(Cmd(), {"/C", "exit 7"});
  ASSERT_TRUE(runner_.Start(command));
  ASSERT_TRUE(command.Process);
  EXPECT_GT(command.Process->Pid, 0);
  // The same child is reached by pid, and its end is waited on without going through the Command.
  auto found = runner_.FindProcess(command.Process->Pid);
  ASSERT_TRUE(found) << found.error().Message();
  auto state = runner_.WaitForProcessTermination(*found);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->ExitCode, 7);
  EXPECT_EQ(state->Pid, command.Process->Pid);
  EXPECT_FALSE(runner_.IsProcessSuccessful(*state));

  // Wait on the Command still reports the exit status after the process was already waited on by
  // pid. A second Wait, a second Start and a Wait before any Start each fail with their own
  // message.
  auto st = runner_.Wait(command);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 7");
  EXPECT_EQ(runner_.Wait(command).error().Message(), "exec: Wait was already called");
  EXPECT_EQ(runner_.Start(command).error().Message(), "exec: already started");
  types::Command never = types::Command::New(Cmd());
  EXPECT_EQ(runner_.Wait(never).error().Message(), "exec: not started");

  // A negative pid is refused rather than looked up.
  EXPECT_FALSE(runner_.FindProcess(-5));
}

TEST_F(RunnerTest, ExitedAnswersWithoutWaiting) {
  types::Command never = types::Command::New(Cmd());
  EXPECT_EQ(runner_.Exited(never).error().Message(), "exec: not started");
  // Still running when first asked.
  types::Command slow = types::Command::New(StandinPath(), {"-Command", "Start-Sleep -Seconds 2"});
  ASSERT_TRUE(runner_.Start(slow));
  auto first = runner_.Exited(slow);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(*first);
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    auto now = runner_.Exited(slow);
    ASSERT_TRUE(now);
    ended = *now;
    if (!ended) ::Sleep(100);
  }
  EXPECT_TRUE(ended);
  // Wait still succeeds once Exited has already seen the end.
  EXPECT_TRUE(runner_.Wait(slow));
}

TEST_F(RunnerTest, RunInCliFeedsInputAndTrims) {
  // RunInCli writes the input to the child's stdin and trims both streams. "  word\r\n" becomes
  // "word" and " oops \r\n" becomes "oops".
  types::RunOutput r = runner_.RunInCli(StandinPath(), {"-command", "-"},
                                 "echo '  word'\r\n[Console]::Error.WriteLine(' oops ')\r\nexit 0\r\n");
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.Stdout, "word");
  EXPECT_EQ(r.Stderr, "oops");

  // With no arguments the input still reaches the child, and its exit code 5 comes back through
  // ErrorExitCode.
  r = runner_.RunInCli(StandinPath(), {}, "exit 5\r\n");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(runner_.ErrorExitCode(*r.Err), 5);
}

TEST_F(RunnerTest, RunCommandAndOutputToFileCarriesTheExitCode) {
  auto out = NewFile("output.tmp"), err = NewFile("err.tmp");
  auto st = runner_.RunCommandAndOutputToFile(Cmd(), {"/C", "echo to file& echo to err 1>&2& exit 3010"}, {}, out, err);
  ASSERT_FALSE(st);
  // The exit error is wrapped with the wait failure message. ErrorExitCode finds 3010 in the
  // wrapper's cause.
  EXPECT_TRUE(st.error().Message().starts_with("failed to wait for command: exit status 3010")) << st.error().Message();
  EXPECT_EQ(st.error().Kind(), types::kExitErrorWrapperKind);
  EXPECT_EQ(runner_.ErrorExitCode(st.error()), 3010);
  // The runner closes both files after waiting, even when the exit code is nonzero.
  EXPECT_FALSE(out->IsOpen());
  EXPECT_FALSE(err->IsOpen());
  EXPECT_EQ(morvath::testing::ReadWholeFile(out->Name()), "to file\r\n");
  EXPECT_EQ(morvath::testing::ReadWholeFile(err->Name()), "to err \r\n");

  auto out2 = NewFile("output2.tmp"), err2 = NewFile("err2.tmp");
  EXPECT_TRUE(runner_.RunCommandAndOutputToFile(Cmd(), {"/C", "echo fine"}, {}, out2, err2));
  EXPECT_FALSE(out2->IsOpen() || err2->IsOpen());
  EXPECT_EQ(morvath::testing::ReadWholeFile(out2->Name()), "fine\r\n");
}

TEST_F(RunnerTest, RunCommandAndOutputToFileWithoutFiles) {
  // A process that exits with 0 but whose output has nowhere to go.
  auto st = runner_.RunCommandAndOutputToFile(Cmd(), {"/C", "echo lost"}, {}, nullptr, nullptr);
  ASSERT_FALSE(st);
  // The failures are joined by newlines in a fixed order: close out, close err, then capture
  // stdout and capture stderr.
  EXPECT_EQ(st.error().Message(),
            "failed to close output file: invalid argument\n"
            "failed to close error file: invalid argument\n"
            "failed to capture stdout: invalid argument\n"
            "failed to capture stderr: invalid argument");
  // None of these is an exit error, so ErrorExitCode finds no exit state and gives -1.
  EXPECT_EQ(runner_.ErrorExitCode(st.error()), -1);
}

TEST_F(RunnerTest, ExtraEnvironmentWinsOverTheAgentsOwn) {
  // Optional so the variable can be restored right after the detached child starts; the child must
  // already hold its own environment by then.
  std::optional<morvath::common::process::ScopedEnvVar> mode(std::in_place, "Morvath_Execution_Mode", "inherited");
  auto out = NewFile("output.tmp"), err = NewFile("err.tmp");
  // A bare program name is found on the search path.
  ASSERT_TRUE(runner_.RunCommandAndOutputToFile("cmd", {"/C", "echo %Morvath_Execution_Mode%"},
                                                {"MORVATH_EXECUTION_MODE=attached"}, out, err));
  EXPECT_EQ(morvath::testing::ReadWholeFile(out->Name()), "attached\r\n");

  auto dout = NewFile("doutput.tmp"), derr = NewFile("derr.tmp");
  auto p = runner_.RunDetachedCommandAndOutputToFile(Cmd(), {"/C", "echo %Morvath_Execution_Mode%& echo bye 1>&2"},
                                                     {"Morvath_Execution_Mode=detached"}, dout, derr);
  mode.reset();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_GT(p->Pid, 0);
  // The files stay open for the caller; the child writes on its own.
  EXPECT_TRUE(dout->IsOpen() && derr->IsOpen());
  // The detached child is never waited on, so the test polls for up to 30 s until both files hold
  // output.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((morvath::testing::ReadWholeFile(dout->Name()).empty() || morvath::testing::ReadWholeFile(derr->Name()).empty()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(morvath::testing::ReadWholeFile(dout->Name()), "detached\r\n");
  EXPECT_EQ(morvath::testing::ReadWholeFile(derr->Name()), "bye \r\n");
}

TEST_F(RunnerTest, ChildInheritsOnlyItsStandardHandles) {
  // An inheritable pipe of the agent's: if the child got a copy of its write
  // end, the read below would wait for the child to end.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  UniqueHandle readEnd, writeEnd;
  // Both ends of the pipe are inheritable, so any handle inheritance beyond the standard handles
  // would hand the child the write end.
  ASSERT_TRUE(::CreatePipe(readEnd.put(), writeEnd.put(), &sa, 0));
  types::Command command = types::Command::New(StandinPath());
  // This input keeps the double alive for about 5 s, long enough to outlast the read below.
  command.Stdin = "Start-Sleep -Seconds 5\r\nexit\r\n";
  ASSERT_TRUE(runner_.Start(command));
  // The process is opened before the write end is closed, so the child's liveness can be checked
  // after the read.
  UniqueHandle child(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(command.Process->Pid)));
  ASSERT_TRUE(child);
  // This drops the agent's only write end. If the child holds no copy, ReadFile fails at once on a
  // broken pipe.
  writeEnd.reset();
  char c;
  DWORD n = 0;
  EXPECT_FALSE(::ReadFile(readEnd.get(), &c, 1, &n, nullptr));
  // The child is still sleeping, which shows the failed read did not wait for the child to end.
  EXPECT_EQ(::WaitForSingleObject(child.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the child held the pipe open";
  EXPECT_TRUE(runner_.Wait(command));
}

// The session runs the PowerShell of the system folder; inside the test
// prefix that is the stand-in (Wine's own prints nothing). It is swapped in by
// a rename, never by rewriting the file in place, since another test run may
// be executing it, and it stays installed: a later or concurrent run needs it
// as much as this one.
class PsSessionTest : public ::testing::Test {
 protected:
  // Runs once per suite. The content comparison skips the swap when the double is already
  // installed. The copy goes to a randomly suffixed name beside the target, so concurrent runs
  // never share a staging file, and MoveFileExW then replaces the target in one step.
  static void SetUpTestSuite() {
    const std::string& target = morvath::common::config::Paths().PowerShellExe;
    if (morvath::testing::ReadWholeFile(target) == morvath::testing::ReadWholeFile(StandinPath())) return;
    const std::wstring staged = Wide(target + ".new-" + types::CreateRandomString(6));
    ASSERT_TRUE(::CopyFileW(Wide(StandinPath()).c_str(), staged.c_str(), FALSE)) << ::GetLastError();
    ASSERT_TRUE(::MoveFileExW(staged.c_str(), Wide(target).c_str(), MOVEFILE_REPLACE_EXISTING)) << ::GetLastError();
  }
  // Clean-up only; the tests check the session's end where it matters.
  void TearDown() override { (void)runner_.EndPsSession(); }

  RealRunner runner_;
};

TEST_F(PsSessionTest, CommandsShareOneProcess) {
  // $PID shows which process answered. Equal PIDs and the kept variable show that both commands
  // ran in the same process.
  types::RunOutput first = runner_.RunCmdInPsSession("echo $PID");
  ASSERT_FALSE(first.Err) << first.Err->Message();
  ASSERT_TRUE(runner_.HasPsSession());
  EXPECT_FALSE(runner_.RunCmdInPsSession("$kept = 'from before'").Err);
  types::RunOutput second = runner_.RunCmdInPsSession("echo $PID; echo $kept");
  ASSERT_FALSE(second.Err) << second.Err->Message();
  // The second output is the first PID line followed by the value set in between.
  EXPECT_EQ(second.Stdout, first.Stdout + "from before\r\n");
  EXPECT_EQ(second.Stderr, "");
}

TEST_F(PsSessionTest, BothStreamsAndEmptyOutputs) {
  types::RunOutput r = runner_.RunCmdInPsSession("echo '  padded  '; [Console]::Error.WriteLine('warned')");
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // Unlike RunInCli, session output is not trimmed, and the two streams are kept apart.
  EXPECT_EQ(r.Stdout, "  padded  \r\n");
  EXPECT_EQ(r.Stderr, "warned\r\n");

  r = runner_.RunCmdInPsSession("$quiet = 'x'");
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // A command that prints nothing gives empty strings, not an error.
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
}

TEST_F(PsSessionTest, EndAndStartAgain) {
  RealRunner fresh;
  // Ending a session that never started succeeds, and a second StartPsSession on a live session
  // changes nothing.
  EXPECT_TRUE(fresh.EndPsSession());  // nothing to end

  ASSERT_TRUE(runner_.StartPsSession());
  ASSERT_TRUE(runner_.StartPsSession());  // already running: nothing happens
  types::RunOutput before = runner_.RunCmdInPsSession("echo $PID");
  ASSERT_FALSE(before.Err);
  auto st = runner_.EndPsSession();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(runner_.HasPsSession());

  types::RunOutput after = runner_.RunCmdInPsSession("echo $PID");
  ASSERT_FALSE(after.Err) << after.Err->Message();
  EXPECT_TRUE(runner_.HasPsSession());
  // After EndPsSession, the next command starts a new process, so the PID differs.
  EXPECT_NE(after.Stdout, before.Stdout);
}

TEST_F(PsSessionTest, SessionThatEndsUnderACommand) {
  types::RunOutput r = runner_.RunCmdInPsSession("exit");
  ASSERT_TRUE(r.Err);
  // The process ends mid-command, so both reads hit end of file; the two failures are joined with
  // "; ".
  EXPECT_EQ(r.Err->Message(), "error getting stdout: EOF; error getting stderr: EOF");
  EXPECT_EQ(r.Stdout, "");
  // Ending a session whose process is gone reports the failed exit write.
  auto st = runner_.EndPsSession();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to exit PowerShell session: ")) << st.error().Message();
  // The failed end still forgets the session, so the next command starts a fresh one.
  EXPECT_FALSE(runner_.RunCmdInPsSession("echo 'again'").Err);
}

TEST_F(PsSessionTest, SessionThatNeverAnswersIsEnded) {
  // The constructor argument bounds the wait for a command's end marker. On timeout the session is
  // ended and dropped.
  RealRunner impatient(std::chrono::seconds(2));
  types::RunOutput r = impatient.RunCmdInPsSession("Start-Sleep -Seconds 120");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "no end marker from the PowerShell session within 2s; the session was ended");
  // Forgotten, so the next command starts a new session (how long that takes
  // on a loaded machine is no business of a 2 s bound).
  EXPECT_FALSE(impatient.HasPsSession());
  // Nothing is left to end, so EndPsSession succeeds.
  EXPECT_TRUE(impatient.EndPsSession());
}

TEST_F(PsSessionTest, PowerShellThatCannotStart) {
  // The results are kept outside the block, so the real paths are back in place before anything is
  // checked.
  Status st = Ok();
  types::RunOutput r;
  {
    morvath::common::config::ScopedPaths broken(
        [](morvath::common::config::PathValues& p) { p.PowerShellExe = "C:\\no\\such\\powershell.exe"; });
    // The runner is built while the broken path is in force, so it reads that path.
    RealRunner runner;
    st = runner.StartPsSession();
    r = runner.RunCmdInPsSession("echo 'x'");
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("could not start Powershell process: ")) << st.error().Message();
  EXPECT_TRUE(st.error().IsNotExist());
  ASSERT_TRUE(r.Err);
  // Running a command wraps the start failure once more with the session prefix.
  EXPECT_TRUE(r.Err->Message().starts_with("could not start Powershell session: could not start Powershell process: "));
}

}  // namespace
}  // namespace morvath::common::runner
