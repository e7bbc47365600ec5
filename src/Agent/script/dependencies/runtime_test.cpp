/*
 * Checks that Runtime::From refers to the fake record's own objects, that ReleaseFiles frees the
 * bound state file and closes the log files, and that ReconnectFiles reopens only the logs. It
 * also checks the prefix each failure carries.
 */
#include "Agent/script/dependencies/runtime.h"

#include <gtest/gtest.h>

#include "Agent/state/state.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::script::dependencies {
namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  // The state folder must exist before the state file is created; creating it holds the file, so
  // the release test can watch it being let go.
  void SetUp() override {
    f_.file->AddDir("C:\\ProgramData\\Talvern\\Morvath\\state");
    ASSERT_TRUE(f_.logger->Initialize(*f_.file, f_.permission.get()));
    ASSERT_TRUE(stateFile_.Create(state::NewOverallState()));
    ASSERT_TRUE(stateFile_.IsHeld());
  }

  testing::FakeUtil f_;
  // Members initialise in order: f_ must exist before the binding uses its file system, and the
  // scoped binding makes this file the current state file that ReleaseFiles reaches.
  state::StateFileBinding stateFile_{"C:\\ProgramData\\Talvern\\Morvath\\state\\state.json", f_.file};
  state::ScopedStateFile boundStateFile_{&stateFile_};
  Runtime runtime_ = Runtime::From(f_.util);
};

TEST_F(RuntimeTest, TakesTheRecordsObjects) {
  EXPECT_EQ(&runtime_.Logger, f_.logger.get());
  EXPECT_EQ(&runtime_.File, f_.file.get());
  EXPECT_EQ(&runtime_.Runner, f_.runner.get());
  EXPECT_EQ(&runtime_.RunAs, f_.runAs.get());
  EXPECT_EQ(&runtime_.AdminCreds, f_.creds.get());
  EXPECT_EQ(runtime_.Permission, f_.permission.get());
}

TEST_F(RuntimeTest, ReleaseLetsGoOfTheStateFileAndClosesTheLogFiles) {
  ASSERT_TRUE(runtime_.ReleaseFiles());
  EXPECT_FALSE(stateFile_.IsHeld());
  EXPECT_FALSE(f_.logger->FilesOpen());

  ASSERT_TRUE(runtime_.ReconnectFiles());
  EXPECT_TRUE(f_.logger->FilesOpen());
  // The state file is not reopened here; its next save writes it anew.
  EXPECT_FALSE(stateFile_.IsHeld());
}

TEST_F(RuntimeTest, Failures) {
  // The state file is still released before CloseFiles fails, so the error carries only the
  // log-file prefix.
  f_.logger->FailOperation("CloseFiles", Error("sharing violation"));
  auto released = runtime_.ReleaseFiles();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().Message(), "Failed to close log files: sharing violation");

  f_.logger->FailOperation("Initialize", Error("Access is denied."));
  auto reconnected = runtime_.ReconnectFiles();
  ASSERT_FALSE(reconnected);
  EXPECT_EQ(reconnected.error().Message(), "Failed to reinitialize log files: Access is denied.");
}

}  // namespace
}  // namespace morvath::agent::script::dependencies
