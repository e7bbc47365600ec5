// The file-system table against the real file system.
#include <windows.h>

#include <filesystem>
#include <random>

#include "Common/fs/standard_file.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "TestSupport/filesystem_conformance.h"

namespace morvath::testing {
namespace {

// Gives the conformance suite a scratch folder in the temporary directory, served by StandardFile
// over the real disk.
class StandardFileEnv : public FileSystemEnv {
 public:
  StandardFileEnv() {
    // The random suffix keeps suites in separate processes from sharing a root. If the name is
    // already taken, Mkdir fails and the EXPECT reports it.
    root_ = morvath::common::win::Narrow(std::filesystem::temp_directory_path().wstring()) + "\\morvath-conformance-" +
            std::to_string(std::random_device{}());
    EXPECT_TRUE(fs_.Mkdir(root_, 0700));
  }
  // Removes the root together with whatever the tests left in it.
  ~StandardFileEnv() override { EXPECT_TRUE(fs_.RemoveAll(root_)); }
  types::FileSystem& fs() override { return fs_; }
  std::string Root() override { return root_; }
  std::string Text(uint32_t code) override { return morvath::common::syserror::SystemText(code); }
  bool EnforcesReadOnly() override {
    const std::string probe = root_ + "\\read-only-probe";
    // A probe file that cannot even be written counts as the file system enforcing read-only.
    if (!fs_.WriteFile(probe, "", 0444)) return true;
    // Read-only is enforced when opening the 0444 file for writing is refused.
    const bool enforced = !fs_.OpenFile(probe, types::kWriteOnly, 0);
    (void)fs_.RemoveAll(probe);  // clean-up only
    return enforced;
  }

 private:
  morvath::common::fs::StandardFile fs_;
  std::string root_;
};

// The factory lambda builds a new StandardFileEnv each time it is called, all under the one name
// StandardFile.
INSTANTIATE_TEST_SUITE_P(Windows, FileSystemConformance,
                         ::testing::Values(FileSystemEnvFactory{"StandardFile",
                                                                [] { return std::make_unique<StandardFileEnv>(); }}),
                         FileSystemEnvName);

}  // namespace
}  // namespace morvath::testing
