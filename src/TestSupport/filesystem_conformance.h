// One table of FileSystem tests run against every implementation: the
// in-memory fake everywhere, StandardFile on Windows. Every task test stands
// on the fake, so it must succeed and fail where the system does, with the
// same codes and the same message shapes ("open <path>: <system text>");
// only the system's wording of a code differs between systems, and each
// environment says what its own is.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Common/config/paths.h"
#include "Types/filesystem.h"

namespace morvath::testing {

class FileSystemEnv {
 public:
  virtual ~FileSystemEnv() = default;
  virtual types::FileSystem& fs() = 0;
  // An empty folder that exists; every test path lies under it.
  virtual std::string Root() = 0;
  // This system's text for a Windows error code.
  virtual std::string Text(uint32_t code) = 0;
  // Whether a read-only file refuses writes (Wine run as root lets the
  // owner's unix rights decide, and root may write anything).
  virtual bool EnforcesReadOnly() { return true; }
};

struct FileSystemEnvFactory {
  std::string name;
  std::function<std::unique_ptr<FileSystemEnv>()> make;
};

class FileSystemConformance : public ::testing::TestWithParam<FileSystemEnvFactory> {
 protected:
  void SetUp() override {
    env_ = GetParam().make();
    paths_.emplace([&](morvath::common::config::PathValues& p) { p.LocalTempDir = At("local\\Temp"); });
  }
  void TearDown() override {
    paths_.reset();
    env_.reset();
  }

  types::FileSystem& fs() { return env_->fs(); }
  std::string At(std::string_view rel) { return morvath::common::config::JoinPath({env_->Root(), rel}); }
  // The message of a failed operation on a path.
  std::string PathMessage(std::string_view op, const std::string& path, uint32_t code) {
    return std::string(op) + " " + path + ": " + env_->Text(code);
  }

  std::unique_ptr<FileSystemEnv> env_;
  std::optional<morvath::common::config::ScopedPaths> paths_;
};

inline std::string FileSystemEnvName(const ::testing::TestParamInfo<FileSystemEnvFactory>& info) {
  return info.param.name;
}

}  // namespace morvath::testing
