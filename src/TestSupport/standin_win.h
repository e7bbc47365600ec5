// The folder through which the recording stand-ins of tests/disk_standins
// and tests/tool_standins talk to a test: a scratch folder named by
// MORVATH_STANDIN_DIR for the object's life, the runs each stand-in
// recorded there, and the answers the test gives it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/process/env.h"
#include "TestSupport/scratch_folder_win.h"

namespace morvath::testing {

// A test double's path as a Windows program sees it (Z:\...).
std::string TestDoubleWinPath(std::string_view hostPath);
// The same for the host path that an environment variable holds (CTest
// hands paths over so); empty when the variable is unset or empty.
std::string TestDoubleWinPathFromEnv(const char* name);

class StandinFolder {
 public:
  StandinFolder();
  ~StandinFolder();
  StandinFolder(const StandinFolder&) = delete;
  StandinFolder& operator=(const StandinFolder&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "\\" + name; }
  void Write(const std::string& name, const std::string& text) const;
  // The tool's recorded runs, each as its argument list.
  std::vector<std::vector<std::string>> Calls(const std::string& tool) const;
  // The tool's <tool>.<what> record ("stdin", "script"); "<missing>" when none.
  std::string Record(const std::string& tool, const std::string& what) const;

 private:
  std::string dir_;
  std::unique_ptr<morvath::common::process::ScopedEnvVar> env_;
};

}  // namespace morvath::testing
