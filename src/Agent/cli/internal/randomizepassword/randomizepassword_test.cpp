/*
 * Tests randomizePassword with the fake user provider and runner from FakeUtil. RunCapturingStop
 * catches the runner's exit and captures standard output and standard error, so each run can be
 * checked for its exit code, printed text and the password stored for a host and user. Success
 * must print nothing and store a fresh password that passes the complexity check. A failing
 * host-name lookup or password set must print the prefixed error without a line feed, exit with 1
 * and store nothing. A last test checks the command's name, help texts and flag usage.
 */
#include "Agent/cli/internal/randomizepassword/randomizepassword.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sys/password/password.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/stop_outcome.h"

namespace morvath::agent::cli::internal::randomizepassword {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Every run must end through the runner. A run that returns without an exit code is reported as a
// failure, and its outcome is still returned for the further checks.
testing::StopOutcome Randomize(testing::FakeUtil& f, const std::string& user) {
  auto o = testing::RunCapturingStop([&] { randomizePassword(user, *f.user, *f.runner); });
  EXPECT_TRUE(o.exitCode) << "returned instead of ending the process";
  return o;
}

TEST(RandomizePassword, SetsAFreshValidPasswordOnTheHostAndSaysNothing) {
  testing::FakeUtil f;
  f.user->SetHostName("talvern-01");
  auto first = Randomize(f, "Administrator");
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out + first.err, "") << "the password is never written";
  auto password = f.user->PasswordOf("talvern-01", "Administrator");
  ASSERT_TRUE(password);
  // Passwords from sys::password::Create are 32 characters long here.
  EXPECT_EQ(password->size(), 32u);
  EXPECT_TRUE(morvath::sys::password::ValidPasswordComplexity(*password));
  EXPECT_TRUE(f.logger->Lines().empty());

  // A second run on the same fake stores a different password, and the runner records both exits
  // in order.
  ASSERT_EQ(Randomize(f, "Administrator").exitCode, 0);
  EXPECT_NE(f.user->PasswordOf("talvern-01", "Administrator"), password) << "a new password every time";
  EXPECT_THAT(f.runner->Exits(), ElementsAre(0, 0));
}

TEST(RandomizePassword, FailuresGoToStandardErrorWithoutALineFeedAndExitOne) {
  struct Case {
    std::string op;
    std::string text;
  };
  for (const Case& c : {Case{"GetHostName", "Error getting hostname: no host"},
                        Case{"SetPassword", "Error setting password: The user name could not be found."}}) {
    SCOPED_TRACE(c.op);
    testing::FakeUtil f;
    // The named fake operation fails with the given text. The expected standard error is
    // randomizePasswordInternal's prefix for that step followed by this text.
    f.user->FailOperation(c.op, Error(c.op == "GetHostName" ? "no host" : "The user name could not be found."));
    auto o = Randomize(f, "Nobody");
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, c.text);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(f.user->PasswordOf("TALVERN-TEST", "Nobody"));
  }
}

TEST(RandomizePassword, Texts) {
  testing::FakeUtil f;
  auto cmd = ConstructCommand(f.util);
  EXPECT_EQ(cmd->Name(), "randomize-password");
  EXPECT_EQ(cmd->Short, "Randomize the password of the given user.");
  EXPECT_EQ(cmd->Long, "Generates a random password and sets it as the password for the given user.");
  // The usage line shows both the short and the long form of the flag with its help text.
  EXPECT_THAT(cmd->UsageText(),
              HasSubstr("-u, --username string   Randomize the password for the user with this username"));
}

}  // namespace
}  // namespace morvath::agent::cli::internal::randomizepassword
