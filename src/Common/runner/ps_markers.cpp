/*
 * Builds the marker-followed command line for the PowerShell session, spots a marker at a stream's
 * end, and merges the two readers' errors.
 */
#include "Common/runner/ps_markers.h"

#include "Types/format.h"
#include "Types/runner.h"

namespace morvath::common::runner {

std::string MakeEndMarker() { return "$gorilla" + types::CreateRandomString(12) + "$"; }

std::string FormatPsCommand(std::string_view command, std::string_view stdoutMarker, std::string_view stderrMarker) {
  // For command dir and markers A and B this gives dir; echo 'A'; [Console]::Error.WriteLine('B')
  // followed by CR LF.
  return Sprintf("%s; echo '%s'; [Console]::Error.WriteLine('%s')%s", command, stdoutMarker, stderrMarker, "\r\n");
}

MarkerReader::MarkerReader(std::string_view marker) : end_(std::string(marker) + "\r\n") {}

bool MarkerReader::Add(std::string_view chunk) {
  if (done_) return true;
  text_ += chunk;
  // A marker counts only at the very end, so one split across chunks is found once its last chunk
  // arrives.
  if (text_.ends_with(end_)) {
    text_.resize(text_.size() - end_.size());
    done_ = true;
  }
  return done_;
}

MaybeError JoinReaderErrors(const MaybeError& stdoutErr, const MaybeError& stderrErr) {
  MaybeError out, errErr;
  if (stdoutErr) out = Errorf("error getting stdout: %w", *stdoutErr);
  if (stderrErr) errErr = Errorf("error getting stderr: %w", *stderrErr);
  if (out && errErr) return Errorf("%+v; %w", *out, *errErr);
  if (out) return out;
  return errErr;
}

}  // namespace morvath::common::runner
