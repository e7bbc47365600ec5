/*
 * Checks the runner's answer order and call log, its writing of outputs into files through a fake
 * file system, and the PowerShell session's lifetime and scripted start failure.
 */
#include "TestSupport/fake_runner.h"

#include <gtest/gtest.h>

#include "TestSupport/fake_filesystem.h"

namespace morvath::testing {
namespace {

TEST(FakeRunner, AnswersInOrderThenByProgramThenDefault) {
  FakeRunner runner;
  runner.OnProgram("net.exe", {.Stdout = "by name", .ExitCode = 2});
  runner.Enqueue({.Stdout = "first"});
  runner.SetDefault({.Stdout = "default"});

  types::Command a = types::Command::New("C:\\Windows\\System32\\NET.EXE", {"user"});
  // The queued answer wins even though the path also matches the net.exe program entry.
  EXPECT_EQ(runner.Output(a).Output, "first");
  types::Command b = types::Command::New("C:\\Windows\\System32\\net.exe", {"user", "x"});
  // With the queue used up, the entry matches by file name without regard to case, and exit code 2
  // yields an exit error.
  types::OutputResult r = runner.Output(b);
  EXPECT_EQ(r.Output, "by name");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(runner.ErrorExitCode(*r.Err), 2);
  EXPECT_EQ(runner.RunInCli("C:\\other.exe", {}, "in").Stdout, "default");

  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Args, (std::vector<std::string>{"C:\\Windows\\System32\\net.exe", "user", "x"}));
  EXPECT_EQ(calls[2].Op, "RunInCli");
  EXPECT_EQ(calls[2].Stdin, "in");
}

TEST(FakeRunner, OutputIntoFilesThroughTheFileSystem) {
  FakeFileSystem fs;
  fs.AddDir("C:\\tmp");
  FakeRunner runner(&fs);
  runner.Enqueue({.Stdout = "out", .Stderr = "err", .ExitCode = 3010});
  auto out = fs.Create("C:\\tmp\\output.tmp");
  auto err = fs.Create("C:\\tmp\\err.tmp");
  ASSERT_TRUE(out && err);
  auto st = runner.RunCommandAndOutputToFile("prog.exe", {"/x"}, {"A=b"}, *out, *err);
  ASSERT_FALSE(st);
  // The non-zero exit is reported as the wait failure, yet both files get their text and are
  // closed.
  EXPECT_EQ(st.error().Message(), "failed to wait for command: exit status 3010");
  EXPECT_EQ(runner.ErrorExitCode(st.error()), 3010);
  EXPECT_EQ(fs.Contents("C:\\tmp\\output.tmp"), "out");
  EXPECT_EQ(fs.Contents("C:\\tmp\\err.tmp"), "err");
  EXPECT_EQ(fs.OpenHandles("C:\\tmp\\output.tmp"), 0);
  EXPECT_EQ(runner.CallsOf("RunCommandAndOutputToFile")[0].Env, std::vector<std::string>{"A=b"});
}

TEST(FakeRunner, PowerShellSession) {
  FakeRunner runner;
  runner.EnqueuePs({.Stdout = "one\r\n"});
  EXPECT_EQ(runner.RunCmdInPsSession("Get-A").Stdout, "one\r\n");
  // The Ps queue is empty now, so the answer has empty outputs, and the session is reused rather
  // than started again.
  EXPECT_EQ(runner.RunCmdInPsSession("Get-B").Stdout, "");
  EXPECT_EQ(runner.PsSessionsStarted(), 1);
  EXPECT_TRUE(runner.EndPsSession());
  EXPECT_FALSE(runner.HasPsSession());
  runner.FailOperation("StartPsSession", Error("no powershell"));
  auto r = runner.RunCmdInPsSession("Get-C");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "could not start Powershell session: no powershell");
  // The failed third command is still logged, after the two earlier ones.
  EXPECT_EQ(runner.CallsOf("RunCmdInPsSession")[2].PsCommand, "Get-C");
}

}  // namespace
}  // namespace morvath::testing
