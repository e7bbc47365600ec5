// Small operations that several parts of the launch engine share: the
// temporary folder and files of one program or script run, and the check that
// ends a command on a failed condition.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"
#include "Types/filesystem.h"

namespace morvath::types {
class Logger;
}

namespace morvath::agent::common {

// The files of one run, in a fresh folder under LocalTempDir: the parameters
// file (written and closed), and the error and output files, open for
// writing. On failure Err is set and only what was made before it is filled
// (the folder and the files stay behind, as every run's do).
struct TempFiles {
  std::string ParametersPath;
  types::FileHandle ErrorFile;
  std::string ErrorPath;
  types::FileHandle OutputFile;
  std::string OutputPath;
  MaybeError Err;
};

inline constexpr std::string_view kErrorFileName = "err.tmp";
inline constexpr std::string_view kOutputFileName = "output.tmp";

// Makes the folder (prefix and a random number), writes `content` and a line
// feed into "<name>.<extension>" in it, and creates the error and output
// files. `label` names the parameters file in the log line ("Script",
// "Program").
TempFiles CreateTempFilesForTask(types::FileSystem& fs, types::Logger& logger, const std::string& folderPrefix,
                                 const std::string& name, const std::string& extension, std::string_view content,
                                 std::string_view label);

// Creates "<folder>\<name>.<extension>" (emptying an existing file), writes
// the content and a line feed, closes it; its path.
Result<std::string> createTaskParametersFile(types::FileSystem& fs, const std::string& folder,
                                             const std::string& name, const std::string& extension,
                                             std::string_view content);

// Returns when the condition holds; otherwise writes the message and a line
// feed on standard error and ends the process at once with exit code 1, so
// none of the caller's pending clean-up runs.
void Assert(bool condition, std::string_view message);

}  // namespace morvath::agent::common
