/*
 * Scriptable runner for tests: each run-like call logs a Call under mu_, then Next picks a
 * Response (queue, then per-program entry, then default) and runs its Effect once the lock is
 * released. The call then turns that Response into the Runner result the real one would give.
 * Start keeps the Response in command.Running so that Wait and Exited answer from it later. The
 * PowerShell calls use a separate queue and a session flag, and FindProcess and the session start
 * and end ask CallRecorder for scripted failures. mu_ is not recursive, so Log, Pick and the
 * locked sections take it in turn, never nested.
 */
#include "TestSupport/fake_runner.h"

#include <algorithm>
#include <cctype>

#include "Common/errfmt/errfmt.h"
#include "Common/process/stop.h"
#include "Common/text/ascii.h"
#include "Types/format.h"

namespace morvath::testing {
namespace {

// Keeps the text after the last slash or backslash, e.g. C:\x\NET.EXE gives NET.EXE; a path
// without either is returned whole.
std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds the argument list as the process would see it: the program path first, then args.
std::vector<std::string> WithProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Strips ASCII white space at both ends, e.g. "  ok\r\n" becomes "ok"; all-space input gives an
// empty string.
std::string Trim(const std::string& s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

types::ProcessState StateOf(const FakeRunner::Response& r) {
  types::ProcessState s;
  s.Pid = r.Pid;
  s.ExitCode = r.ExitCode;
  return s;
}

}  // namespace

void FakeRunner::Enqueue(Response r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void FakeRunner::OnProgram(const std::string& program, Response r) {
  std::lock_guard lock(mu_);
  byProgram_[morvath::common::text::ToLowerAscii(program)] = std::move(r);
}

void FakeRunner::SetDefault(Response r) {
  std::lock_guard lock(mu_);
  default_ = std::move(r);
}

void FakeRunner::EnqueuePs(Response r) {
  std::lock_guard lock(mu_);
  psQueue_.push_back(std::move(r));
}

void FakeRunner::SetProcessExitCode(types::Pid pid, types::ExitCode code) {
  std::lock_guard lock(mu_);
  exitCodes_[pid] = code;
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeRunner::Call> FakeRunner::CallsOf(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.Op == op) out.push_back(c);
  return out;
}

int FakeRunner::PsSessionsStarted() const {
  std::lock_guard lock(mu_);
  return psStarted_;
}

bool FakeRunner::HasPsSession() const {
  std::lock_guard lock(mu_);
  return psSession_;
}

std::vector<types::ExitCode> FakeRunner::Exits() const {
  std::lock_guard lock(mu_);
  return exits_;
}

void FakeRunner::Log(Call c) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(c));
}

FakeRunner::Response FakeRunner::Next(const std::string& path) {
  Response r = Pick(path);
  // Outside the lock: an effect may reach other fakes.
  if (r.Effect) r.Effect();
  return r;
}

// The queue wins over everything and is consumed, while the per-program entry and the default are
// copied and so answer any number of calls. The lookup tries the lower-cased full path, then the
// lower-cased file name, matching the keys OnProgram stores.
FakeRunner::Response FakeRunner::Pick(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    Response r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  if (auto it = byProgram_.find(morvath::common::text::ToLowerAscii(path)); it != byProgram_.end()) return it->second;
  if (auto it = byProgram_.find(morvath::common::text::ToLowerAscii(FileName(path))); it != byProgram_.end()) return it->second;
  return default_;
}

Status FakeRunner::Start(types::Command& command) {
  // Logged before any check, so a rejected second Start still shows in Calls.
  Log({"Start", command.Path, command.Args, command.Env.value_or(std::vector<std::string>{}), command.Stdin});
  if (command.Running) return Fail(Error("exec: already started"));
  Response r = Next(command.Path);
  if (r.StartError) return Fail(*r.StartError);
  // Outputs are appended to the caller's buffers when those are set, keeping what they already
  // hold.
  if (command.Stdout) *command.Stdout += r.Stdout;
  if (command.Stderr) *command.Stderr += r.Stderr;
  command.Process = types::Process{r.Pid, nullptr};
  // The Response is shared through Running, so Wait and Exited later read and change this same
  // copy.
  command.Running = std::make_shared<Response>(std::move(r));
  return Ok();
}

Status FakeRunner::Wait(types::Command& command) {
  Log({"Wait", command.Path, command.Args});
  auto r = std::static_pointer_cast<Response>(command.Running);
  if (!r) return Fail(Error("exec: not started"));
  // A set ProcessState marks a finished Wait; a second Wait fails and leaves the state as it was.
  if (command.ProcessState) return Fail(Error("exec: Wait was already called"));
  command.ProcessState = StateOf(*r);
  if (r->ExitCode != 0) return Fail(types::NewExitError(*command.ProcessState));
  return Ok();
}

Result<bool> FakeRunner::Exited(types::Command& command) {
  Log({"Exited", command.Path, command.Args});
  auto r = std::static_pointer_cast<Response>(command.Running);
  if (!r) return Fail(Error("exec: not started"));
  // PollsBeforeExit lives in the shared Response, so it is changed under mu_. With 2, Exited
  // answers false, false, then true from then on; with -1 it stays false, because only positive
  // counts are decremented.
  std::lock_guard lock(mu_);
  if (r->PollsBeforeExit == 0) return true;
  if (r->PollsBeforeExit > 0) --r->PollsBeforeExit;
  return false;
}

types::OutputResult FakeRunner::Output(types::Command& command) {
  Log({"Output", command.Path, command.Args, command.Env.value_or(std::vector<std::string>{}), command.Stdin});
  Response r = Next(command.Path);
  if (r.StartError) return {"", r.StartError};
  command.ProcessState = StateOf(r);
  if (command.Stderr) *command.Stderr += r.Stderr;
  // The exit error carries Stderr only when the command has no Stderr buffer; otherwise the text
  // already went into that buffer.
  if (r.ExitCode != 0)
    return {r.Stdout, types::NewExitError(*command.ProcessState, command.Stderr ? std::string() : r.Stderr)};
  return {r.Stdout, std::nullopt};
}

types::RunOutput FakeRunner::Run(types::Command& command) {
  Log({"Run", command.Path, command.Args, command.Env.value_or(std::vector<std::string>{}), command.Stdin});
  Response r = Next(command.Path);
  if (r.StartError) return {"", "", r.StartError};
  command.ProcessState = StateOf(r);
  MaybeError err;
  if (r.ExitCode != 0) err = types::NewExitError(*command.ProcessState);
  return {r.Stdout, r.Stderr, err};
}

types::RunOutput FakeRunner::RunInCli(const std::string& path, const std::vector<std::string>& args,
                                    const std::string& input) {
  // Args hold the program first; Env stays empty since RunInCli takes none.
  Log({"RunInCli", path, WithProgram(path, args), {}, input});
  Response r = Next(path);
  if (r.StartError) return {"", "", r.StartError};
  MaybeError err;
  if (r.ExitCode != 0) err = types::NewExitError(StateOf(r));
  // Unlike Run, this sets no ProcessState and trims both outputs.
  return {Trim(r.Stdout), Trim(r.Stderr), err};
}

Status FakeRunner::RunCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                             const std::vector<std::string>& extraEnv,
                                             const types::FileHandle& outputFile,
                                             const types::FileHandle& errorFile, types::CommandLineRule rule) {
  Log({.Op = "RunCommandAndOutputToFile", .Path = path, .Args = WithProgram(path, args), .Env = extraEnv, .Rule = rule});
  Response r = Next(path);
  if (r.StartError) return Fail(*r.StartError);
  MaybeError waitErr;
  if (r.ExitCode != 0) waitErr = types::NewExitError(StateOf(r));
  MaybeError closeOut, closeErr, copyOut, copyErr;
  // Without a file system nothing is written or closed, and only a non-zero exit can fail the
  // call.
  if (files_) {
    auto write = [&](const types::FileHandle& f, const std::string& text, MaybeError& copy, MaybeError& close) {
      // A null handle sets both the copy error and the close error; an empty text skips the write,
      // but the file is still closed.
      if (!f) {
        copy = close = Error("invalid argument");
        return;
      }
      if (!text.empty())
        if (auto w = files_->WriteString(f, text); !w) copy = w.error();
      if (auto c = files_->Close(f); !c) close = c.error();
    };
    write(outputFile, r.Stdout, copyOut, closeOut);
    write(errorFile, r.Stderr, copyErr, closeErr);
  }
  // Errors are joined in this fixed order; exit code 3010 with good files gives "failed to wait
  // for command: exit status 3010".
  MaybeError acc;
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to wait for command", waitErr);
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to close output file", closeOut);
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to close error file", closeErr);
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to capture stdout", copyOut);
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to capture stderr", copyErr);
  if (!acc) return Ok();
  // The wrapper keeps waitErr, so ErrorExitCode still finds the exit code inside the joined error.
  return Fail(types::NewExitErrorWrapper(waitErr, acc->Message()));
}

Result<types::Process> FakeRunner::RunDetachedCommandAndOutputToFile(const std::string& path,
                                                                   const std::vector<std::string>& args,
                                                                   const std::vector<std::string>& extraEnv,
                                                                   const types::FileHandle& outputFile,
                                                                   const types::FileHandle& errorFile,
                                                                   types::CommandLineRule rule) {
  Log({.Op = "RunDetachedCommandAndOutputToFile",
          .Path = path,
          .Args = WithProgram(path, args),
          .Env = extraEnv,
          .Rule = rule});
  Response r = Next(path);
  // Only here is a start error wrapped with a prefix.
  if (r.StartError) return Fail(Errorf("error starting process: %v", *r.StartError));
  // Files are written only for non-empty outputs and are not closed; no wait is made, so the
  // response's ExitCode plays no part.
  if (files_) {
    if (outputFile && !r.Stdout.empty()) {
      if (auto w = files_->WriteString(outputFile, r.Stdout); !w) return Fail(w.error());
    }
    if (errorFile && !r.Stderr.empty()) {
      if (auto w = files_->WriteString(errorFile, r.Stderr); !w) return Fail(w.error());
    }
  }
  return types::Process{r.Pid, nullptr};
}

Result<types::Process> FakeRunner::FindProcess(types::Pid pid) {
  Call c{"FindProcess"};
  c.Pid = pid;
  Log(std::move(c));
  // Logged in calls_ and also recorded for CallRecorder, which can make this lookup fail.
  if (auto err = Record("FindProcess", {std::to_string(pid)})) return Fail(*err);
  return types::Process{pid, nullptr};
}

Result<types::ProcessState> FakeRunner::WaitForProcessTermination(const types::Process& process) {
  Call c{"WaitForProcessTermination"};
  c.Pid = process.Pid;
  Log(std::move(c));
  std::lock_guard lock(mu_);
  types::ProcessState s;
  s.Pid = process.Pid;
  // A pid without SetProcessExitCode keeps ProcessState's default exit code.
  if (auto it = exitCodes_.find(process.Pid); it != exitCodes_.end()) s.ExitCode = it->second;
  return s;
}

Status FakeRunner::StartPsSessionLocked() {
  // An open session returns Ok without asking the recorder, so a scripted StartPsSession failure
  // applies only to a real start; callers must hold mu_.
  if (psSession_) return Ok();
  if (auto err = Record("StartPsSession")) return Fail(*err);
  psSession_ = true;
  ++psStarted_;
  return Ok();
}

Status FakeRunner::StartPsSession() {
  Log({"StartPsSession"});
  std::lock_guard lock(mu_);
  return StartPsSessionLocked();
}

types::RunOutput FakeRunner::RunCmdInPsSession(const std::string& command) {
  Call c{"RunCmdInPsSession"};
  c.PsCommand = command;
  Log(std::move(c));
  std::lock_guard lock(mu_);
  // Every command first ensures a session, so the first one starts it, and a failed start wraps
  // the recorder's error.
  if (auto st = StartPsSessionLocked(); !st)
    return {"", "", Errorf("could not start Powershell session: %w", st.error())};
  Response r;
  // With the queue empty, r keeps its defaults and gives empty outputs; a response's ExitCode is
  // ignored and only StartError fails the command.
  if (!psQueue_.empty()) {
    r = std::move(psQueue_.front());
    psQueue_.pop_front();
  }
  if (r.StartError) return {"", "", r.StartError};
  return {r.Stdout, r.Stderr, std::nullopt};
}

Status FakeRunner::EndPsSession() {
  Log({"EndPsSession"});
  std::lock_guard lock(mu_);
  // Ending with no open session does nothing and is not recorded; otherwise the flag is cleared
  // before the recorder is asked, so a scripted failure still leaves the session closed.
  if (!psSession_) return Ok();
  psSession_ = false;
  if (auto err = Record("EndPsSession")) return Fail(*err);
  return Ok();
}

void FakeRunner::Exit(types::ExitCode code) {
  {
    // Scoped so that mu_ is released before morvath::common::process::Exit runs, which does not
    // return here.
    std::lock_guard lock(mu_);
    exits_.push_back(code);
  }
  morvath::common::process::Exit(code);
}

}  // namespace morvath::testing
