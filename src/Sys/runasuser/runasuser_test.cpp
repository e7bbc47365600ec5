/*
 * Checks command-line parsing and the logon sequence of Management against FakeLogonApi, an
 * in-memory LogonApi. The fake logs each call and each release, tracks which handles are still
 * open and fails any step named in its failing set. Each fixture test builds a Management over a
 * shared fake, then inspects the log, the texts passed and the open set after RunCommandAsUser and
 * CleanUpEnvironment. The last test covers the test-support FakeRunAsUser: its pid, its count of
 * outstanding environments, its recorded calls and an injected failure.
 */
#include "Sys/runasuser/runasuser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "TestSupport/fake_runasuser.h"

namespace morvath::sys::runasuser {
namespace {

using ::testing::ElementsAre;

// Turns a number into an opaque Handle, so the fake can hand out distinct values without real
// system objects.
Handle H(uintptr_t v) { return reinterpret_cast<Handle>(v); }

// The logon calls in memory: each hands out a distinct handle, released by
// the operation named after it, and remembers it as open until then; any step
// can be told to fail.
struct FakeLogonApi : LogonApi {
  // Names of calls or of release operations that must fail; every handle released by CloseHandle
  // shares that name, so failing it fails all of them.
  std::set<std::string> failing;
  // Every call and release in order, which the tests compare with the expected sequence.
  std::vector<std::string> log;
  std::set<Handle> open;  // handles and blocks not yet released
  // Grows by 0x10 before each use, so the first handle is 0x110 and none is ever null.
  uintptr_t next = 0x100;
  // The texts the last logon received, recorded even when it is refused, so a test can see a
  // NUL-bearing password arrive absent.
  std::optional<std::u16string> user, password;
  std::u16string application, commandLine;
  // A copy of the profile fields LoadUserProfile was given, taken before it fails or fills the
  // profile handle.
  struct {
    uint32_t Size = 0, Flags = 0;
    std::optional<std::string> UserName, ProfilePath;
  } profileSeen;

  // Every injected failure has the message "<step> refused" and code 1326, which lets a test tell
  // whose error was reported.
  Error Refused(const std::string& step) { return Error::WithCode(step + " refused", 1326); }
  // Each handle gets a releaser that logs `release`, expects `needs` (the token, for a profile) to
  // be still open, and fails on a double release or when `release` is listed in failing.
  types::OwnedHandle New(const char* release, Handle needs = nullptr) {
    Handle h = H(next += 0x10);
    open.insert(h);
    return types::OwnedHandle(h, [this, release, needs](Handle v) -> Status {
      log.push_back(release);
      if (needs != nullptr) {
        EXPECT_TRUE(open.contains(needs)) << release << " after what it needs was released";
      }
      // The handle leaves open before the failing check, so even a refused release counts it as
      // gone; this is why the clean-up failure test still ends with open empty.
      if (open.erase(v) == 0) return Fail(Error("released twice or never opened"));
      if (failing.contains(release)) return Fail(Refused(release));
      return Ok();
    });
  }
  // The texts are recorded before the failure check, so a refused logon still shows what it was
  // given.
  Result<types::OwnedHandle> LogonUser(const std::optional<std::u16string>& u,
                                       const std::optional<std::u16string>& p) override {
    log.push_back("LogonUser");
    user = u;
    password = p;
    if (failing.contains("LogonUser")) return Fail(Refused("LogonUser"));
    return New("CloseHandle");
  }
  Status LoadUserProfile(Handle token, ProfileInfo& profile) override {
    log.push_back("LoadUserProfile");
    EXPECT_TRUE(open.contains(token));
    profileSeen = {profile.Size, profile.Flags, profile.UserName, profile.ProfilePath};
    if (failing.contains("LoadUserProfile")) return Fail(Refused("LoadUserProfile"));
    // The profile's releaser needs the token, so unloading after the token's CloseHandle trips the
    // expectation in New.
    profile.Profile = New("UnloadUserProfile", token);
    return Ok();
  }
  Result<types::OwnedHandle> CreateEnvironmentBlock(Handle) override {
    log.push_back("CreateEnvironmentBlock");
    if (failing.contains("CreateEnvironmentBlock")) return Fail(Refused("CreateEnvironmentBlock"));
    return New("DestroyEnvironmentBlock");
  }
  Result<Started> CreateProcessAsUser(Handle, const std::u16string& app, const std::u16string& line,
                                      Handle) override {
    log.push_back("CreateProcessAsUser");
    application = app;
    commandLine = line;
    if (failing.contains("CreateProcessAsUser")) return Fail(Refused("CreateProcessAsUser"));
    // 777 is the pid the tests expect; the second handle is the thread, whose immediate close is
    // the trailing CloseHandle in the start-up log.
    return Started{777, New("CloseHandle"), New("CloseHandle")};
  }
};

// api_ is declared before manager_, so it exists when manager_ is built from it; both share one
// fake, which the test then reads.
class RunAsUserTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLogonApi> api_ = std::make_shared<FakeLogonApi>();
  Management manager_{api_};
};

// Quoted programs lose their quotes and unquoted ones stop at the first blank or tab; the refused
// lines are empty, start with a blank, quote an empty program, leave a quote open or hold a NUL,
// each with code 87.
TEST(ProgramOfCommandLineTest, TheProgramIsNamedExplicitly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Windows\system32\cmd.exe /C "set a=b && x")", R"(C:\Windows\system32\cmd.exe)"},
      {R"("C:\Program Files\Talvern\Morvath\Morvath.exe" sysprep)", R"(C:\Program Files\Talvern\Morvath\Morvath.exe)"},
      {R"("C:\Program Files\x.exe")", R"(C:\Program Files\x.exe)"},
      {"C:\\tools\\run.exe\targ", "C:\\tools\\run.exe"},
      {"C:\\single.exe", "C:\\single.exe"},
  };
  for (const auto& [line, program] : cases) EXPECT_EQ(ProgramOfCommandLine(line), program) << line;
  for (const std::string& bad : {std::string(""), std::string(" leading"), std::string("\"\" x"),
                                std::string("\"C:\\Program Files\\x.exe"), std::string("a\0b", 3)}) {
    auto r = ProgramOfCommandLine(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().HasCode(87));
  }
}

// A full run: four calls and the thread's CloseHandle, the texts as given, a profile record of
// size 56 with only the user name set, and four handles left for the caller.
TEST_F(RunAsUserTest, StartsTheProgramAsTheUserAndKeepsItsProcessUntilCleanUp) {
  const std::string line = R"(C:\Windows\system32\cmd.exe /C "set Morvath_Execution_Mode=detached && x")";
  RunResult r = manager_.RunCommandAsUser("Administrator", "pa55", line);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Pid, 777);
  EXPECT_THAT(api_->log, ElementsAre("LogonUser", "LoadUserProfile", "CreateEnvironmentBlock", "CreateProcessAsUser",
                                     "CloseHandle"));
  EXPECT_EQ(api_->user, u"Administrator");
  EXPECT_EQ(api_->password, u"pa55");
  EXPECT_EQ(api_->application, u"C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(api_->commandLine, u"C:\\Windows\\system32\\cmd.exe /C \"set Morvath_Execution_Mode=detached && x\"");
  EXPECT_EQ(api_->profileSeen.Size, 56u);
  EXPECT_EQ(api_->profileSeen.Flags, 0u);
  EXPECT_EQ(api_->profileSeen.UserName, "Administrator");
  EXPECT_FALSE(api_->profileSeen.ProfilePath);

  // The thread handle is closed at once; token, profile, block and process
  // stay with the caller until the clean-up, which releases all of them.
  EXPECT_EQ(api_->open.size(), 4u);
  // The process handle stays with the caller, so its pid remains valid until the clean-up.
  EXPECT_TRUE(r.Env.Process);
  EXPECT_TRUE(r.Env.Profile.Profile);
  // Cleared so the next check sees only the clean-up's releases.
  api_->log.clear();
  ASSERT_TRUE(manager_.CleanUpEnvironment(r.Env));
  // Block, profile, then process and token, both released by CloseHandle; the token goes last
  // because unloading the profile needs it.
  EXPECT_THAT(api_->log, ElementsAre("DestroyEnvironmentBlock", "UnloadUserProfile", "CloseHandle", "CloseHandle"));
  EXPECT_TRUE(api_->open.empty());
  api_->log.clear();
  EXPECT_TRUE(manager_.CleanUpEnvironment(r.Env)) << "nothing is left to release";
  EXPECT_TRUE(api_->log.empty());
}

// A RunResult dropped without clean-up releases in the same order, which follows from
// Environment's fields being destroyed in reverse declaration order.
TEST_F(RunAsUserTest, AnEnvironmentLeftBehindIsReleasedWhenItGoes) {
  {
    RunResult r = manager_.RunCommandAsUser("Administrator", "p", "C:\\x.exe");
    ASSERT_FALSE(r.Err);
    // Cleared inside the scope, so the log afterwards holds only what the destructor released.
    api_->log.clear();
  }
  // In the clean-up's order: the profile before the token it needs.
  EXPECT_THAT(api_->log, ElementsAre("DestroyEnvironmentBlock", "UnloadUserProfile", "CloseHandle", "CloseHandle"));
  EXPECT_TRUE(api_->open.empty());
}

// Each step is made to fail in turn; whichever fails, its own error is reported rather than one
// from the clean-up, and everything opened before it is released.
TEST_F(RunAsUserTest, AFailedStepLeavesNothingOpen) {
  for (const char* step : {"LogonUser", "LoadUserProfile", "CreateEnvironmentBlock", "CreateProcessAsUser"}) {
    SCOPED_TRACE(step);
    api_->failing = {step};
    api_->log.clear();
    RunResult r = manager_.RunCommandAsUser("Administrator", "wrong", R"(C:\x.exe)");
    EXPECT_EQ(r.Pid, 0);
    ASSERT_TRUE(r.Err);
    // The message names the failing step, which shows the clean-up inside failWith never replaces
    // the error.
    EXPECT_EQ(r.Err->Message(), std::string(step) + " refused");
    EXPECT_TRUE(r.Err->HasCode(1326));
    EXPECT_FALSE(r.Env.Token);
    EXPECT_FALSE(r.Env.EnvInfo);
    EXPECT_FALSE(r.Env.Process);
    EXPECT_FALSE(r.Env.Profile.Profile);
    EXPECT_TRUE(api_->open.empty());
  }
}

TEST_F(RunAsUserTest, UnusableTextsAreRefusedOrPassedAsAbsent) {
  // A command line whose program cannot be named starts nothing and logs nobody on.
  RunResult r = manager_.RunCommandAsUser("Administrator", "p", "");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->HasCode(87));
  EXPECT_TRUE(api_->log.empty());

  // A password holding a NUL reaches the logon as absent, which refuses it.
  api_->failing = {"LogonUser"};
  // The NUL makes the password unpassable, so the logon receives it as absent while the user name
  // still goes through.
  r = manager_.RunCommandAsUser("Administrator", std::string("p\0q", 3), "C:\\x.exe");
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(api_->password.has_value());
  EXPECT_EQ(api_->user, u"Administrator");
}

// With the block's release refused, the later releases still run, and the refused one is the error
// returned.
TEST_F(RunAsUserTest, CleanUpTriesEveryStepAndReportsTheFirstFailure) {
  RunResult r = manager_.RunCommandAsUser("Administrator", "p", "C:\\x.exe");
  ASSERT_FALSE(r.Err);
  api_->failing = {"DestroyEnvironmentBlock"};
  api_->log.clear();
  auto err = manager_.CleanUpEnvironment(r.Env);
  // The status must be a failure, since one release was refused.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "DestroyEnvironmentBlock refused");
  EXPECT_THAT(api_->log, ElementsAre("DestroyEnvironmentBlock", "UnloadUserProfile", "CloseHandle", "CloseHandle"));
  EXPECT_TRUE(api_->open.empty());
}

// One outstanding environment per successful run, gone after a clean-up or when the RunResult is
// destroyed; the password is kept apart from the recorded arguments, which hold only the user and
// the command line.
TEST(FakeRunAsUserTest, HandsOutEnvironmentsAndTakesThemBack) {
  testing::FakeRunAsUser fake;
  fake.SetNextPid(31);
  RunResult r = fake.RunCommandAsUser("Administrator", "secret", "C:\\x.exe a");
  EXPECT_EQ(r.Pid, 31);
  EXPECT_EQ(fake.OutstandingEnvironments(), 1u);
  EXPECT_EQ(fake.LastPassword(), "secret");
  EXPECT_THAT(fake.Calls("RunCommandAsUser")[0].args, ElementsAre("Administrator", "C:\\x.exe a"));
  ASSERT_TRUE(fake.CleanUpEnvironment(r.Env));
  EXPECT_EQ(fake.OutstandingEnvironments(), 0u);
  EXPECT_TRUE(fake.CleanUpEnvironment(r.Env)) << "nothing is left to release";
  {
    // Never cleaned up, so only its destruction at the end of the scope can return the count to
    // zero.
    RunResult dropped = fake.RunCommandAsUser("Administrator", "secret", "C:\\x.exe a");
    EXPECT_EQ(fake.OutstandingEnvironments(), 1u);
  }
  EXPECT_EQ(fake.OutstandingEnvironments(), 0u) << "released when it goes";
  // Once RunCommandAsUser is set to fail, the result carries pid 0 and an error.
  fake.FailOperation("RunCommandAsUser", Error("logon failure"));
  r = fake.RunCommandAsUser("Administrator", "x", "C:\\x.exe");
  EXPECT_EQ(r.Pid, 0);
  EXPECT_TRUE(r.Err);
}

}  // namespace
}  // namespace morvath::sys::runasuser
