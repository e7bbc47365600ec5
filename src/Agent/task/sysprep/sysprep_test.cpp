/*
 * Checks the sysprep task's command line, its refusal of agent paths the command interpreter would
 * alter, and the decoding of its two flags. It also checks the launch through FakeUtil's run-as
 * fake with preset administrator credentials, including the cases where no credentials are set or
 * the logon fails.
 */
#include "Agent/task/sysprep/sysprep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::sysprep {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeUtil;
using morvath::testing::RecordedCall;
using morvath::types::LogKind;

namespace config = morvath::common::config;

// The expected line up to the flags, built by hand from the configured paths, so a change in
// quoting or in the variable's name or value shows up in every test that uses it.
std::string Prefix() {
  return "\"" + config::Paths().CmdExe + "\" /C \"(set Morvath_Execution_Mode=detached)&& \"" +
         config::Paths().AgentExePath + "\" sysprep --block=true";
}

TEST(SysprepTaskTest, CommandLineForTheFourFlagCombinations) {
  const struct {
    bool shutdown, clean;
    std::string tail;
  } cases[] = {{false, false, "\""}, {false, true, " -c\""}, {true, false, " -s\""}, {true, true, " -s -c\""}};
  for (const auto& c : cases) {
    auto line = constructSysprepCmd(c.shutdown, c.clean);
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, Prefix() + c.tail);
  }
}

TEST(SysprepTaskTest, PathsTheInterpreterWouldChangeAreRefused) {
  // One path holds a percent sign and one holds a double quote; both must be refused, whatever the
  // flags.
  for (const char* agent : {R"(C:\Program Files\%X%\Morvath.exe)", "C:\\a\"b\\Morvath.exe"}) {
    config::ScopedPaths paths([&](config::PathValues& p) { p.AgentExePath = agent; });
    auto line = constructSysprepCmd(true, true);
    ASSERT_FALSE(line) << agent;
    EXPECT_THAT(line.error().Message(), ::testing::HasSubstr("cannot be passed to the command interpreter unchanged"));
  }
}

TEST(SysprepTaskTest, DecodesItsFlags) {
  FakeUtil f;
  // The unknown key "other" is accepted, empty text gives both flags false, and a value that is
  // not a boolean fails.
  auto tasks = InitializeSysprep("shutdown: true\nclean: false\nother: x", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  auto task = std::dynamic_pointer_cast<Sysprep>((*tasks)[0]);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->IsShutdownSpecified);
  EXPECT_FALSE(task->IsCleanSpecified);

  auto defaults = InitializeSysprep("", f.util);
  ASSERT_TRUE(defaults);
  auto plain = std::dynamic_pointer_cast<Sysprep>((*defaults)[0]);
  EXPECT_FALSE(plain->IsShutdownSpecified);
  EXPECT_FALSE(plain->IsCleanSpecified);

  auto wrong = InitializeSysprep("shutdown: maybe", f.util);
  ASSERT_FALSE(wrong);
}

TEST(SysprepTaskTest, StartsTheCommandAsTheAdministrator) {
  FakeUtil f;
  ASSERT_TRUE(f.creds->Preset("Administrator", "s3cret!"));
  f.runAs->SetNextPid(777);
  Sysprep task(false, true);
  auto status = task.Execute(f.util, TaskStatus::Pending, Stage::PostReadyUserData);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  const std::string line = Prefix() + " -c\"";
  // Exactly one launch, as Administrator with the full line; the password is not part of the
  // recorded call and is checked through LastPassword instead.
  EXPECT_THAT(f.runAs->Calls("RunCommandAsUser"), ElementsAre(RecordedCall{"RunCommandAsUser", {"Administrator", line}}));
  EXPECT_EQ(f.runAs->LastPassword(), "s3cret!");
  // Zero means the environment returned by the launch was cleaned up.
  EXPECT_EQ(f.runAs->OutstandingEnvironments(), 0u);
  // Nothing goes through the ordinary command runner; the command is started only through the
  // run-as helper.
  EXPECT_TRUE(f.runner->Calls().empty());
  EXPECT_EQ(f.logger->Messages(LogKind::kInfo),
            (std::vector<std::string>{"Setting sysprep parameters. Sysprep will be executed after all tasks.",
                                      "shutdown: false, clean: true", "Command: " + line,
                                      "Sysprep is currently executing with process id: '777'"}));
  // The password must not appear in the info log, even though the full command line does.
  EXPECT_FALSE(f.logger->Contains(LogKind::kInfo, "s3cret!"));
}

TEST(SysprepTaskTest, WithoutWorkingCredentialsNothingStarts) {
  {
    FakeUtil f;  // the administrator task has not run in this process
    auto status = Sysprep(true, true).Execute(f.util, TaskStatus::Pending, Stage::PostReadyUserData);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(),
              "Error initiating sysprep command: 'no administrator credentials are set in this process'");
    // Without a user name, the launch is never tried.
    EXPECT_EQ(f.runAs->Count("RunCommandAsUser"), 0u);
  }
  {
    FakeUtil f;
    ASSERT_TRUE(f.creds->Preset("Administrator", "wrong"));
    f.runAs->FailOperation("RunCommandAsUser", Error::WithCode("The user name or password is incorrect.", 1326));
    auto status = Sysprep(true, false).Execute(f.util, TaskStatus::Pending, Stage::PostReadyUserData);
    ASSERT_FALSE(status);
    // A failed logon's message is passed through inside the task's wrapper text.
    EXPECT_EQ(status.error().Message(),
              "Error initiating sysprep command: 'The user name or password is incorrect.'");
  }
}

}  // namespace
}  // namespace morvath::agent::task::sysprep
