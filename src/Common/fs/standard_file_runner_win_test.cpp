#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"

namespace morvath::common::fs {
namespace {

// Files of the facade can take a child process's output: the runner gets
// their handles through the native-file view and closes them as the facade
// would.
TEST(StandardFileWithRunner, ChildOutputLandsInTheFiles) {
  StandardFile files;
  morvath::common::runner::RealRunner runner;
  auto dir = files.TempDir("", "runner-out-*");
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string outPath = morvath::common::config::JoinPath({*dir, "out.txt"});
  const std::string errPath = morvath::common::config::JoinPath({*dir, "err.txt"});
  auto out = files.Create(outPath);
  auto err = files.Create(errPath);
  ASSERT_TRUE(out && err);
  const std::string cmdExe = morvath::common::config::JoinPath({morvath::common::config::Paths().System32Dir, "cmd.exe"});
  auto s = runner.RunCommandAndOutputToFile(cmdExe, {"/c", "echo to-out& echo to-err 1>&2"}, {}, *out, *err);
  ASSERT_TRUE(s) << s.error().Message();
  auto outText = files.ReadFile(outPath);
  auto errText = files.ReadFile(errPath);
  ASSERT_TRUE(outText && errText);
  EXPECT_NE(outText->find("to-out"), std::string::npos) << *outText;
  EXPECT_NE(errText->find("to-err"), std::string::npos) << *errText;
  EXPECT_TRUE(files.RemoveAll(*dir));
}

}  // namespace
}  // namespace morvath::common::fs
