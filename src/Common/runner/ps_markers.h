// The end-marker protocol of the persistent PowerShell session: every command
// is followed by an echo of a random marker on each stream, and a reader takes
// everything up to its marker as the command's output.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::common::runner {

// "$gorilla" + 24 random hex digits + "$".
std::string MakeEndMarker();

// The line written to PowerShell's standard input for `command`, ending in CR LF.
std::string FormatPsCommand(std::string_view command, std::string_view stdoutMarker, std::string_view stderrMarker);

// The result of one output reader.
struct CmdOutput {
  std::string output;
  MaybeError err;
};

// Accumulates chunks of one stream until they end with the marker and CR LF.
class MarkerReader {
 public:
  explicit MarkerReader(std::string_view marker);
  // Adds a chunk; true once the accumulated text ends with the end text, which
  // is then removed from it.
  bool Add(std::string_view chunk);
  bool Done() const { return done_; }
  const std::string& Output() const { return text_; }

 private:
  std::string end_;
  std::string text_;
  bool done_ = false;
};

// The error of a session command from the two readers' errors.
MaybeError JoinReaderErrors(const MaybeError& stdoutErr, const MaybeError& stderrErr);

}  // namespace morvath::common::runner
