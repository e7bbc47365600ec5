/*
 * Builds the shared process results. It makes Commands, exit errors that carry the exit code and,
 * when there is any, the child's standard error as a cause, and wrappers around them.
 * ErrorProcessState and ErrorExitCode recover the exit state from an exit error itself or from a
 * direct cause of a wrapper. It also makes random hex strings, and RealRunner's forwarding methods
 * that need no system call are defined here.
 */
#include "Types/runner.h"

#include <algorithm>

#include "Common/process/stop.h"
#include "Common/runner/random.h"
#include "Common/text/trim.h"
#include "Common/runner/real_runner.h"
#include "Types/format.h"

namespace morvath::types {
namespace {

// Kind of the cause that keeps the standard error text of an exit error.
constexpr std::string_view kStderrKind = "exec.Stderr";

}  // namespace

// Tests and callers match on this exact "exit status N" text.
std::string ProcessState::ToString() const { return Sprintf("exit status %d", ExitCode); }

// The path is copied into Args as element zero before it is moved into Path, so the copy must come
// first. Args always has one more entry than args.
Command Command::New(std::string path, std::vector<std::string> args) {
  Command c;
  c.Args.reserve(args.size() + 1);
  c.Args.push_back(path);
  for (auto& a : args) c.Args.push_back(std::move(a));
  c.Path = std::move(path);
  return c;
}

Error NewExitError(const ProcessState& state, std::string_view stderrText) {
  Error e(state.ToString());
  e.SetKind(std::string(kExitErrorKind)).SetExitCode(state.ExitCode);
  // The stderr cause is added only for non-empty text. ExitErrorStderr therefore gives "" both for
  // a silent child and for stderr the caller captured.
  if (!stderrText.empty()) e.AddCause(Error(std::string(stderrText)).SetKind(std::string(kStderrKind)));
  return e;
}

std::string ExitErrorStderr(const Error& exitError) {
  for (const auto& c : exitError.Causes())
    if (c->Kind() == kStderrKind) return c->Message();
  return {};
}

Error NewExitErrorWrapper(const MaybeError& exitError, std::string errMsg) {
  Error e(std::move(errMsg));
  e.SetKind(std::string(kExitErrorWrapperKind));
  // Only an exit error is kept as the cause. Wrapping anything else gives a wrapper from which
  // ErrorProcessState later fails.
  if (exitError && exitError->Kind() == kExitErrorKind) e.AddCause(*exitError);
  return e;
}

namespace {

std::optional<ProcessState> StateOfExitError(const Error& e) {
  if (e.Kind() != kExitErrorKind) return std::nullopt;
  ProcessState s;
  // A missing exit code reads as 0, and the Pid is left unset.
  s.ExitCode = e.ExitCode().value_or(0);
  return s;
}

}  // namespace

// The search goes only one level deep, into the error itself and then a wrapper's direct causes.
// For example, "failed to wait for command: exit status 3010" yields 3010 from its cause.
Result<ProcessState> ErrorProcessState(const Error& err) {
  if (auto s = StateOfExitError(err)) return *s;
  if (err.Kind() == kExitErrorWrapperKind) {
    for (const auto& c : err.Causes())
      if (auto s = StateOfExitError(*c)) return *s;
    return Fail(Errorf("error of type '%s' carries no exit error: %s", kExitErrorWrapperKind, err.Message()));
  }
  return Fail(Errorf("expected error of type '%s' or '%s' but got '%s'", kExitErrorKind, kExitErrorWrapperKind,
                     err.Kind()));
}

types::ExitCode ErrorExitCode(const Error& err) {
  auto s = ErrorProcessState(err);
  // -1 marks an error that holds no exit state, such as a failed start.
  return s ? s->ExitCode : -1;
}

bool IsProcessSuccessful(const std::optional<ProcessState>& state) { return state && state->Success(); }

// No state at all counts as exit code 1, a failure.
types::ExitCode ProcessExitCode(const std::optional<ProcessState>& state) { return state ? state->ExitCode : 1; }

// The n random bytes become 2n hex characters, high nibble first, so n = 6 gives 12. A failure to
// read random bytes panics instead of returning.
std::string CreateRandomString(size_t n) {
  std::string bytes(n, '\0');
  if (auto st = morvath::common::runner::FillRandom(bytes); !st) {
    morvath::common::process::Panic("failed to read random bytes: " + st.error().Message());
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += HexDigit(b >> 4);
    out += HexDigit(b);
  }
  return out;
}

}  // namespace morvath::types

// The parts of RealRunner that need no system call.

namespace morvath::common::runner {

types::ExitCode RealRunner::ErrorExitCode(const Error& err) { return types::ErrorExitCode(err); }
Result<types::ProcessState> RealRunner::ErrorProcessState(const Error& err) { return types::ErrorProcessState(err); }
bool RealRunner::IsProcessSuccessful(const std::optional<types::ProcessState>& state) {
  return types::IsProcessSuccessful(state);
}
types::ExitCode RealRunner::ProcessExitCode(const std::optional<types::ProcessState>& state) {
  return types::ProcessExitCode(state);
}
void RealRunner::Exit(types::ExitCode code) { morvath::common::process::Exit(code); }

// The trimmed view is copied into an owned string, so the result outlives s.
std::string TrimSpace(std::string_view s) { return std::string(morvath::common::text::TrimSpace(s)); }

}  // namespace morvath::common::runner
