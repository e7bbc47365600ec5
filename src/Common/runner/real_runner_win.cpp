/*
 * Runs child processes on Windows for the runner interface. Each of a child's three streams gets a
 * pipe or the null device, and copy threads, or the waiting caller, move data between the pipes
 * and strings or files. Start stores a shared RunningCommand in the command, which Wait uses once:
 * it drains standard output first when Start left that to it, then waits for the process and joins
 * the copy threads. The file-output runs either copy pipes into facade files and close them, or
 * hand the files straight to a detached child. One PowerShell process, started on demand, serves
 * session commands in turn; each command's output is read up to random end markers within a time
 * limit, and a session that misses that limit is killed and dropped.
 */
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Common/config/paths.h"
#include "Common/errfmt/errfmt.h"
#include "Common/process/env.h"
#include "Common/runner/child_process_win.h"
#include "Common/runner/command_line.h"
#include "Common/runner/ps_markers.h"
#include "Common/runner/real_runner.h"
#include "Common/syserror/syserror_win.h"
#include "Types/format.h"

namespace morvath::common::runner {

using morvath::common::runner::win::Child;
using morvath::common::runner::win::ChildSpec;
using morvath::common::win::UniqueHandle;
namespace syserror = morvath::common::syserror;

namespace {

// The implementation's side of types::Process::Native.
struct ProcessBox {
  // Owns the process handle, which closes when the last reference to the box goes.
  UniqueHandle Handle;
};

// Gives null when the Process carries no box, as the detached run returns, so callers check before
// using it.
HANDLE NativeOf(const types::Process& p) {
  auto* box = static_cast<ProcessBox*>(p.Native.get());
  return box ? box->Handle.get() : nullptr;
}

// Takes the child's process handle, so the returned Process's box becomes its only owner.
types::Process MakeProcess(Child& child) {
  auto box = std::make_shared<ProcessBox>();
  box->Handle = std::move(child.Process);
  return types::Process{child.Pid, std::move(box)};
}

// The end of a pipe, as ReadFile reports it.
bool IsEndOfPipe(DWORD code) { return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF; }

// Reads a pipe until it ends, appending to `out`.
MaybeError DrainInto(HANDLE pipe, std::string& out) {
  // Reads in 16 KiB pieces until the writer closes its end. A read failing with broken pipe or end
  // of file counts as success. Any other failure is returned, and what was read so far stays in
  // out.
  char buf[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      if (IsEndOfPipe(code)) return std::nullopt;
      return morvath::common::syserror::SyscallError("read", morvath::common::syserror::FromCode(code));
    }
    // A successful read of zero bytes appends nothing and the loop goes on.
    out.append(buf, n);
  }
}

// A command between Start and Wait: the process and the threads that copy
// its standard streams.
struct RunningCommand {
  types::Process Proc;
  std::vector<std::thread> Threads;
  // Start sizes this to three: 0 for the stdin writer, 1 for stdout, 2 for stderr. Threads hold
  // raw pointers into it, so it must not be resized after they start.
  std::vector<MaybeError> CopyErrors;  // one slot per stream, written by its reader
  // Standard output when Wait reads it itself (Run, Output).
  UniqueHandle OutForWait;
  // Set only when Start leaves stdout to Wait; Wait resets the handle once it has drained it.
  std::shared_ptr<std::string> OutSink;
  // Makes a second Wait fail instead of draining and joining again.
  bool Waited = false;

  ~RunningCommand() {
    // A command dropped without Wait still must not leave threads behind;
    // they end when the process closes its streams.
    for (auto& t : Threads)
      if (t.joinable()) t.join();
  }
};

// The OS handle of an open file of the file-system facade; an error as the
// file system would give it when the file cannot be used.
Result<HANDLE> FileHandleOf(const types::FileHandle& file) {
  // A null file handle is refused before any cast.
  if (!file) return Fail(Error("invalid argument"));
  // Only a file exposing an OS handle through NativeFile can be given to a child or written with
  // WriteAll.
  auto* native = dynamic_cast<types::NativeFile*>(file.get());
  if (!native) return Fail(Errorf("%s: file cannot receive process output", file->Name()));
  // The facade stores the handle as an integer; zero means the file was closed.
  const auto h = reinterpret_cast<HANDLE>(native->NativeHandle());
  if (!h) return Fail(Errorf("%s: file already closed", file->Name()));
  return h;
}

// Closes through the facade, so the file object knows it is closed. Failures are returned for the
// caller to gather.
MaybeError CloseFile(const types::FileHandle& file) {
  if (!file) return Error("invalid argument");
  auto* native = dynamic_cast<types::NativeFile*>(file.get());
  if (!native) return Errorf("close %s: file cannot be closed by the runner", file->Name());
  if (auto st = native->CloseNative(); !st) return st.error();
  return std::nullopt;
}

// Copies a pipe into a file until the pipe ends. After a failed write the
// pipe is still drained, so the child cannot block on a full pipe.
MaybeError CopyPipeToFile(HANDLE pipe, const types::FileHandle& file) {
  MaybeError err;
  HANDLE target = nullptr;
  // Without a usable target the loop still reads the whole pipe, and the lookup error is the one
  // returned.
  if (auto h = FileHandleOf(file)) target = *h;
  else err = h.error();
  char buf[32 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      // Only the first error is kept, so a read failure after a write failure is dropped. The end
      // of the pipe is no error.
      if (!IsEndOfPipe(code) && !err) err = morvath::common::syserror::SyscallError("read", morvath::common::syserror::FromCode(code));
      break;
    }
    // Once a write has failed, later data is read and thrown away.
    if (!err && n > 0) {
      if (auto st = morvath::common::runner::win::WriteAll(target, std::string_view(buf, n)); !st)
        err = Errorf("write %s: %v", file->Name(), st.error());
    }
  }
  return err;
}

// Builds argv with the program first. Callers pass the name as given, not the looked-up path, so
// argv[0] is what the caller asked for.
std::vector<std::string> WithProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The test LookPath uses: the path exists and is no folder. Any failure to read the attributes
// counts as absent.
bool IsFile(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(morvath::common::win::Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// The persistent PowerShell process. The two output pipes are shared with
// the reader threads, so a reader that outlives a broken session never
// touches a closed handle.
struct PsSession {
  types::Process handle;
  // Our write end of PowerShell's input, which carries each command and the final exit.
  UniqueHandle stdinPipe;
  // Each reader thread gets a copy of this pointer, so a detached reader keeps the handle alive
  // after the session is reset.
  std::shared_ptr<UniqueHandle> stdoutPipe;
  std::shared_ptr<UniqueHandle> stderrPipe;
};

RealRunner::RealRunner(Duration psSessionTimeout) : psSessionTimeout_(psSessionTimeout) {}

// Defined here, where PsSession is a complete type, as the unique_ptr's deleter needs.
RealRunner::~RealRunner() = default;

Result<types::Process> RealRunner::FindProcess(types::Pid pid) {
  auto box = std::make_shared<ProcessBox>();
  // Asks only for query and synchronize rights, enough to wait for the process and read its exit
  // state.
  box->Handle.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!box->Handle) return Fail(morvath::common::syserror::LastSyscallError("OpenProcess"));
  return types::Process{pid, std::move(box)};
}

Result<types::ProcessState> RealRunner::WaitForProcessTermination(const types::Process& process) {
  HANDLE h = NativeOf(process);
  // A Process from a detached run has no handle, so it cannot be waited for here.
  if (!h) return Fail(Error("os: process already released"));
  return morvath::common::runner::win::WaitProcess(h, process.Pid);
}

// Plain Start gives stdout its own reader thread, so the caller may do other work before Wait.
Status RealRunner::Start(types::Command& command) { return StartWaitingCaller(command, false); }

Status RealRunner::StartWaitingCaller(types::Command& command, bool stdoutInWait) {
  // Running also marks a command as started, so each command is started at most once.
  if (command.Running) return Fail(Error("exec: already started"));
  if (command.Path.empty()) return Fail(Error("exec: no command"));

  ChildSpec spec{command.Path, command.Args, command.Env, command.Dir};
  // With no explicit argv, the path serves as argv[0].
  if (spec.Args.empty()) spec.Args.push_back(command.Path);

  // Child-side ends are closed when this function returns, after the child
  // has its own copies, so the copy threads see the streams end with it.
  UniqueHandle childIn, childOut, childErr, ourIn, ourOut, ourErr;
  // Without input text the child reads the null device and sees the end of its input at once.
  if (command.Stdin) {
    auto p = morvath::common::runner::win::MakePipe();
    if (!p) return Fail(p.error());
    childIn = std::move(p->Read);
    ourIn = std::move(p->Write);
  } else {
    auto n = morvath::common::runner::win::OpenNullDevice(false);
    if (!n) return Fail(n.error());
    childIn = std::move(*n);
  }
  // An output stream goes to a fresh pipe when a sink string is set, and otherwise to the null
  // device opened for writing.
  auto outputEnd = [](const std::shared_ptr<std::string>& sink, UniqueHandle& child, UniqueHandle& ours) -> Status {
    if (sink) {
      auto p = morvath::common::runner::win::MakePipe();
      if (!p) return Fail(p.error());
      child = std::move(p->Write);
      ours = std::move(p->Read);
    } else {
      auto n = morvath::common::runner::win::OpenNullDevice(true);
      if (!n) return Fail(n.error());
      child = std::move(*n);
    }
    return Ok();
  };
  if (auto st = outputEnd(command.Stdout, childOut, ourOut); !st) return st;
  // When both sinks are the same string, stderr shares the stdout pipe. Both streams then reach
  // the one sink in the order written, without two threads appending to one string.
  const bool sharedSink = command.Stderr && command.Stderr == command.Stdout;
  if (!sharedSink)
    if (auto st = outputEnd(command.Stderr, childErr, ourErr); !st) return st;

  spec.Stdin = childIn.get();
  spec.Stdout = childOut.get();
  spec.Stderr = sharedSink ? childOut.get() : childErr.get();
  // On failure, the local handle owners close every pipe end made so far.
  auto child = morvath::common::runner::win::CreateChild(spec);
  if (!child) return Fail(child.error());

  // Shared, so the command holds it from Start to Wait; dropping the last reference joins the
  // threads.
  auto running = std::make_shared<RunningCommand>();
  running->Proc = MakeProcess(*child);
  // Sized before any thread starts, because the threads keep pointers into this storage.
  running->CopyErrors.resize(3);
  auto* slots = running->CopyErrors.data();
  if (ourIn) {
    running->Threads.emplace_back(
        [h = std::make_shared<UniqueHandle>(std::move(ourIn)), text = *command.Stdin, slot = &slots[0]]() mutable {
          if (auto st = morvath::common::runner::win::WriteAll(h->get(), text); !st) {
            // A child that does not read its input is not an error of the run.
            const auto code = st.error().Code().value_or(0);
            // Broken pipe and no-data mean the child closed its input, so those codes are not
            // stored.
            if (code != ERROR_BROKEN_PIPE && code != ERROR_NO_DATA) *slot = st.error();
          }
          // Closing our end after the write lets the child see the end of its input.
          h->reset();
        });
  }
  // Run and Output read stdout in Wait on the calling thread, which saves a thread.
  if (ourOut && stdoutInWait) {
    running->OutForWait = std::move(ourOut);
    running->OutSink = command.Stdout;
  } else if (ourOut) {
    // The thread keeps its own reference to the sink, so the string lives as long as the thread
    // needs it.
    running->Threads.emplace_back([h = std::make_shared<UniqueHandle>(std::move(ourOut)), sink = command.Stdout,
                                   slot = &slots[1]] { *slot = DrainInto(h->get(), *sink); });
  }
  if (ourErr) {
    running->Threads.emplace_back([h = std::make_shared<UniqueHandle>(std::move(ourErr)), sink = command.Stderr,
                                   slot = &slots[2]] { *slot = DrainInto(h->get(), *sink); });
  }
  // The command's Process shares the handle box with RunningCommand, so either one keeps the
  // handle open.
  command.Process = running->Proc;
  command.Running = running;
  return Ok();
}

Status RealRunner::Wait(types::Command& command) {
  // Running is stored without its type; only a command this runner started holds a RunningCommand.
  auto running = std::static_pointer_cast<RunningCommand>(command.Running);
  if (!running) return Fail(Error("exec: not started"));
  if (running->Waited) return Fail(Error("exec: Wait was already called"));
  // Set before any work, so even a Wait that fails cannot be repeated.
  running->Waited = true;
  if (running->OutForWait) {
    // Until the stream ends, as the reader thread would: the process cannot
    // block on a full pipe while it is waited for.
    running->CopyErrors[1] = DrainInto(running->OutForWait.get(), *running->OutSink);
    running->OutForWait.reset();
  }
  // The process is waited for only after stdout has ended; the other threads are joined once it
  // has exited.
  auto state = morvath::common::runner::win::WaitProcess(NativeOf(running->Proc), running->Proc.Pid);
  for (auto& t : running->Threads) t.join();
  running->Threads.clear();
  // The threads are joined before this early return, so no copy thread outlives Wait.
  if (!state) return Fail(state.error());
  command.ProcessState = *state;
  // A failed exit takes precedence: it is returned, and any copy errors are dropped.
  if (!state->Success()) return Fail(types::NewExitError(*state));
  // Slots are checked in the order stdin, stdout, stderr, and the first error found is returned.
  for (const auto& e : running->CopyErrors)
    if (e) return Fail(*e);
  return Ok();
}

Result<bool> RealRunner::Exited(types::Command& command) {
  auto running = std::static_pointer_cast<RunningCommand>(command.Running);
  if (!running) return Fail(Error("exec: not started"));
  // A zero timeout only polls: signalled means exited, timeout means still running, and anything
  // else is a failed wait.
  const DWORD w = ::WaitForSingleObject(NativeOf(running->Proc), 0);
  if (w == WAIT_OBJECT_0) return true;
  if (w == WAIT_TIMEOUT) return false;
  return Fail(morvath::common::syserror::LastSyscallError("wait"));
}

types::OutputResult RealRunner::Output(types::Command& command) {
  // Output owns stdout, so a sink the caller set is refused before anything starts.
  if (command.Stdout) return {"", Error("exec: Stdout already set")};
  auto out = std::make_shared<std::string>();
  command.Stdout = out;
  // Stderr is captured only when the caller left it unset, so its text can be attached to an exit
  // error.
  const bool captureStderr = !command.Stderr;
  if (captureStderr) command.Stderr = std::make_shared<std::string>();
  if (auto st = StartWaitingCaller(command, true); !st) return {"", st.error()};
  auto st = Wait(command);
  if (!st) {
    // Only an exit error with a recorded state is rebuilt with the captured stderr text; other
    // errors pass through unchanged.
    if (captureStderr && st.error().Kind() == types::kExitErrorKind && command.ProcessState)
      return {*out, types::NewExitError(*command.ProcessState, *command.Stderr)};
    return {*out, st.error()};
  }
  return {*out, std::nullopt};
}

types::RunOutput RealRunner::Run(types::Command& command) {
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  // Run replaces any sinks the caller set, so both outputs always come back in the result.
  command.Stdout = out;
  command.Stderr = err;
  Status st = StartWaitingCaller(command, true);
  // Wait runs only after a successful start; a start error is returned with empty outputs.
  if (st) st = Wait(command);
  return {*out, *err, st ? MaybeError() : MaybeError(st.error())};
}

types::RunOutput RealRunner::RunInCli(const std::string& path, const std::vector<std::string>& args,
                               const std::string& input) {
  types::Command command = types::Command::New(path, args);
  command.Stdin = input;
  types::RunOutput r = Run(command);
  // Both outputs are trimmed, so "ok\r\n" comes back as "ok".
  return {TrimSpace(r.Stdout), TrimSpace(r.Stderr), std::move(r.Err)};
}

Status RealRunner::RunCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                             const std::vector<std::string>& extraEnv,
                                             const types::FileHandle& outputFile,
                                             const types::FileHandle& errorFile, types::CommandLineRule rule) {
  // The program is looked up on the agent's own PATH and PATHEXT. A missing variable counts as
  // empty, so a bare name is then searched in no folder.
  auto program = LookPath(path, morvath::common::process::GetEnv("PATH").value_or(""), morvath::common::process::GetEnv("PATHEXT").value_or(""),
                          IsFile);
  if (!program) return Fail(program.error());
  // The child gets the agent's environment with extraEnv laid over it, and entries of the same
  // name replaced.
  auto env = MergeEnv(morvath::common::runner::win::CurrentEnvironment(), extraEnv);
  if (!env) return Fail(env.error());
  // Input comes from the null device, so a child that reads its input sees the end at once.
  auto nul = morvath::common::runner::win::OpenNullDevice(false);
  if (!nul) return Fail(nul.error());
  auto outPipe = morvath::common::runner::win::MakePipe();
  if (!outPipe) return Fail(outPipe.error());
  auto errPipe = morvath::common::runner::win::MakePipe();
  if (!errPipe) return Fail(errPipe.error());

  ChildSpec spec{*program, WithProgram(path, args), std::move(*env), ""};
  spec.Rule = rule;
  spec.Stdin = nul->get();
  spec.Stdout = outPipe->Write.get();
  spec.Stderr = errPipe->Write.get();
  auto child = morvath::common::runner::win::CreateChild(spec);
  if (!child) return Fail(child.error());
  // Our copies of the write ends close once the child holds its own, so the copy loops see the end
  // of the pipe when the child's side closes.
  outPipe->Write.reset();
  errPipe->Write.reset();

  MaybeError outCopyErr;
  // Stdout is copied on a worker while this thread copies stderr, so neither pipe can fill up and
  // block the child.
  std::thread worker([&] { outCopyErr = CopyPipeToFile(outPipe->Read.get(), outputFile); });
  MaybeError errCopyErr = CopyPipeToFile(errPipe->Read.get(), errorFile);
  worker.join();

  MaybeError waitErr;
  // Both pipes have ended by now; the wait collects the exit state, and an unsuccessful state
  // becomes an exit error.
  if (auto state = morvath::common::runner::win::WaitProcess(child->Process.get(), child->Pid); !state) waitErr = state.error();
  else if (!state->Success()) waitErr = types::NewExitError(*state);

  // Errors are gathered in a fixed order with the wait first, so a failed close or copy is still
  // reported beside an exit failure.
  MaybeError acc;
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to wait for command", waitErr);
  // The files are closed in every case, even after a failed copy or wait.
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to close output file", CloseFile(outputFile));
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to close error file", CloseFile(errorFile));
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to capture stdout", outCopyErr);
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to capture stderr", errCopyErr);
  if (!acc) return Ok();
  // The wrapper is built from the wait error and the joined message, and it keeps the joined error
  // as its cause.
  Error wrapper = types::NewExitErrorWrapper(waitErr, acc->Message());
  wrapper.AddCause(*acc);
  return Fail(std::move(wrapper));
}

Result<types::Process> RealRunner::RunDetachedCommandAndOutputToFile(const std::string& path,
                                                                   const std::vector<std::string>& args,
                                                                   const std::vector<std::string>& extraEnv,
                                                                   const types::FileHandle& outputFile,
                                                                   const types::FileHandle& errorFile,
                                                                   types::CommandLineRule rule) {
  // Every failure before the child exists is reported as a start error.
  auto startError = [](const Error& e) { return Fail(Errorf("error starting process: %v", e)); };
  // A variable the agent itself inherited must not shadow the one set here,
  // so a later entry replaces an earlier one of the same name.
  auto env = MergeEnv(morvath::common::runner::win::CurrentEnvironment(), extraEnv);
  if (!env) return startError(env.error());
  auto nul = morvath::common::runner::win::OpenNullDevice(false);
  if (!nul) return startError(nul.error());
  // The files' own handles go straight to the child; this function neither copies from them nor
  // closes them.
  auto out = FileHandleOf(outputFile);
  if (!out) return startError(out.error());
  auto err = FileHandleOf(errorFile);
  if (!err) return startError(err.error());

  // Unlike the attached run, the path is used as given, with no search-path lookup.
  ChildSpec spec{path, WithProgram(path, args), std::move(*env), ""};
  spec.Rule = rule;
  spec.Stdin = nul->get();
  spec.Stdout = *out;
  spec.Stderr = *err;
  auto child = morvath::common::runner::win::CreateChild(spec);
  if (!child) return startError(child.error());
  const types::Pid pid = child->Pid;
  // The handle is closed at once, so the child runs on unwatched. The returned Process has no
  // handle and cannot be waited for through this runner.
  if (auto closed = child->Process.Close(); !closed)
    return Fail(Errorf("error detaching process: %v", morvath::common::syserror::SyscallError("CloseHandle", closed.error())));
  return types::Process{pid, nullptr};
}

Status RealRunner::StartPsSession() {
  // A session that is already running is kept, and nothing new is started.
  if (psSession_) return Ok();
  auto in = morvath::common::runner::win::MakePipe();
  if (!in) return Fail(Errorf("could not get hold of Powershell's stdin stream: %w", in.error()));
  auto out = morvath::common::runner::win::MakePipe();
  if (!out) return Fail(Errorf("could not get hold of Powershell's stdout stream: %w", out.error()));
  auto err = morvath::common::runner::win::MakePipe();
  if (!err) return Fail(Errorf("could not get hold of Powershell's stderr stream: %w", err.error()));

  // By its full path: a search-path lookup would let any writable folder on
  // the path decide what runs as SYSTEM.
  const std::string& exe = morvath::common::config::Paths().PowerShellExe;
  // -command - makes PowerShell read its commands from standard input, so the one process serves
  // command after command.
  ChildSpec spec{exe, {exe, "-nologo", "-noprofile", "-command", "-"}, std::nullopt, ""};
  spec.Stdin = in->Read.get();
  spec.Stdout = out->Write.get();
  spec.Stderr = err->Write.get();
  auto child = morvath::common::runner::win::CreateChild(spec);
  if (!child) return Fail(Errorf("could not start Powershell process: %w", child.error()));

  auto session = std::make_unique<PsSession>();
  session->handle = MakeProcess(*child);
  // Only our ends are kept. The child's ends close with the locals, so reads see the end of the
  // pipe if PowerShell exits.
  session->stdinPipe = std::move(in->Write);
  session->stdoutPipe = std::make_shared<UniqueHandle>(std::move(out->Read));
  session->stderrPipe = std::make_shared<UniqueHandle>(std::move(err->Read));
  psSession_ = std::move(session);
  return Ok();
}

namespace {

// What the two marker readers of one session command share with the caller.
struct ReaderResults {
  std::mutex mu;
  std::condition_variable cv;
  // Counts the readers that have finished; the caller waits for it to reach 2.
  int done = 0;
  // Index 0 holds standard output and index 1 standard error.
  CmdOutput results[2];
};

// Reads one session stream until its marker arrives or the read fails, then posts the result under
// the lock. Every argument is held by value, so a detached thread owns all it uses.
void ReadUntilMarker(std::shared_ptr<UniqueHandle> pipe, std::string marker, std::shared_ptr<ReaderResults> shared,
                     int slot) {
  MarkerReader reader(marker);
  CmdOutput result;
  for (;;) {
    char buf[64];
    DWORD n = 0;
    if (!::ReadFile(pipe->get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      // The pipe ending before the marker means the session is gone, and that is reported as EOF.
      result.err = IsEndOfPipe(code) ? Error("EOF") : morvath::common::syserror::SyscallError("read", morvath::common::syserror::FromCode(code));
      break;
    }
    // The marker counts only at the end of the text read so far.
    if (reader.Add(std::string_view(buf, n))) {
      result.output = reader.Output();
      break;
    }
  }
  // Posting under the lock and notifying all lets the caller's timed wait see each result.
  std::lock_guard lock(shared->mu);
  shared->results[slot] = std::move(result);
  ++shared->done;
  shared->cv.notify_all();
}

}  // namespace

types::RunOutput RealRunner::RunCmdInPsSession(const std::string& command) {
  // The session starts on first use, or again after a broken one was dropped.
  if (!psSession_) {
    if (auto st = StartPsSession(); !st) return {"", "", Errorf("could not start Powershell session: %w", st.error())};
  }
  // Fresh random markers for each command make it unlikely that a command's own output ends with
  // one by chance.
  const std::string outMarker = MakeEndMarker();
  const std::string errMarker = MakeEndMarker();
  if (auto st = morvath::common::runner::win::WriteAll(psSession_->stdinPipe.get(), FormatPsCommand(command, outMarker, errMarker)); !st)
    return {"", "", Error::Wrap("could not write Powershell command to stdin stream", st.error())};

  auto shared = std::make_shared<ReaderResults>();
  // Each reader gets its own reference to the pipe's shared handle, so a detached reader keeps
  // that handle open after the session is reset.
  std::thread readers[2] = {std::thread(ReadUntilMarker, psSession_->stdoutPipe, outMarker, shared, 0),
                            std::thread(ReadUntilMarker, psSession_->stderrPipe, errMarker, shared, 1)};
  bool finished;
  {
    std::unique_lock lock(shared->mu);
    // Waits at most the session timeout for both readers. The predicate also covers a result
    // posted before the wait began.
    finished = shared->cv.wait_for(lock, psSessionTimeout_, [&] { return shared->done == 2; });
  }
  if (!finished) {
    // The session is broken: end its process, which ends both streams and so
    // both readers, and forget it; the next command starts a new one.
    ::TerminateProcess(NativeOf(psSession_->handle), 1);
    bool ended;
    {
      std::unique_lock lock(shared->mu);
      // Gives the readers 30 seconds to see their streams end after the process is killed.
      ended = shared->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared->done == 2; });
    }
    // A reader still blocked (a grandchild holds the stream open) owns what it
    // uses and is let go rather than hang the agent.
    for (auto& t : readers) ended ? t.join() : t.detach();
    // Dropping the session closes our pipe ends; a detached reader's copies stay open until that
    // reader ends.
    psSession_.reset();
    return {"", "",
            Errorf("no end marker from the PowerShell session within %v; the session was ended", psSessionTimeout_)};
  }
  // Both readers have posted by now, so these joins return promptly.
  for (auto& t : readers) t.join();
  // An error from either stream is reported, while both outputs are still returned.
  MaybeError err = JoinReaderErrors(shared->results[0].err, shared->results[1].err);
  return {std::move(shared->results[0].output), std::move(shared->results[1].output), std::move(err)};
}

Status RealRunner::EndPsSession() {
  // With no session there is nothing to end.
  if (!psSession_) return Ok();
  MaybeError acc;
  // Asks PowerShell to exit and then closes its input. Either failure is recorded, and the
  // shutdown goes on.
  if (auto st = morvath::common::runner::win::WriteAll(psSession_->stdinPipe.get(), "exit\r\n"); !st)
    acc = morvath::common::errfmt::AppendToErr(acc, "failed to exit PowerShell session", st.error());
  if (auto closed = psSession_->stdinPipe.Close(); !closed)
    acc = morvath::common::errfmt::AppendToErr(acc, "failed to close stdin for PowerShell sessions",
                              morvath::common::syserror::SyscallError("close", closed.error()));
  HANDLE process = NativeOf(psSession_->handle);
  // The session timeout in milliseconds; the default 10 minutes gives 600000.
  const DWORD timeoutMs = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(psSessionTimeout_).count());
  auto state = morvath::common::runner::win::WaitProcess(process, psSession_->handle.Pid, timeoutMs);
  MaybeError waitErr;
  if (!state) {
    // When the wait gives an error, the process is ended by force.
    waitErr = state.error();
    ::TerminateProcess(process, 1);
  } else if (!state->Success()) {
    // An unsuccessful exit state is reported as an exit error.
    waitErr = types::NewExitError(*state);
  }
  acc = morvath::common::errfmt::AppendToErr(acc, "failed to wait for PowerShell session", waitErr);
  // The session is dropped whatever the outcome, so the next command starts a new one.
  psSession_.reset();
  if (acc) return Fail(*acc);
  return Ok();
}

}  // namespace morvath::common::runner
