/*
 * Windows process creation and its helpers. CreateChild composes the command line and environment
 * block. Then, under one mutex, it duplicates the given standard handles as inheritable copies,
 * names only those in a thread attribute list and calls CreateProcessW; the copies close when it
 * returns. The other functions supply the pieces callers pass in or read back: the current
 * environment, the null device, pipes, complete writes and the final process state.
 */
#include "Common/runner/child_process_win.h"

#include <mutex>

#include "Common/runner/command_line.h"
#include "Common/syserror/syserror_win.h"
#include "Types/format.h"

namespace morvath::common::runner::win {

using morvath::common::win::Narrow;
using morvath::common::win::Wide;
namespace syserror = morvath::common::syserror;

namespace {

// Inheritable handles exist only while this is held, so two concurrent starts
// cannot pass each other's handles on.
std::mutex& CreationMutex() {
  static std::mutex mu;
  return mu;
}

// Frees raw heap memory whose attribute list was never initialised.
struct HeapDeleter {
  void operator()(void* p) const { ::HeapFree(::GetProcessHeap(), 0, p); }
};

// For a list that InitializeProcThreadAttributeList succeeded on: deletes the list, then frees its
// memory.
struct AttrListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST p) const {
    ::DeleteProcThreadAttributeList(p);
    ::HeapFree(::GetProcessHeap(), 0, p);
  }
};

// Builds the block that CREATE_UNICODE_ENVIRONMENT expects: each entry NUL-terminated, then one
// more NUL. {"A=1"} gives A=1, NUL, NUL. An empty list also gives two NULs, since the block must
// end in two even with no entries.
Result<std::wstring> EnvBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    // An embedded NUL would split the entry in two, so it is refused.
    if (e.find('\0') != std::string::npos) return Fail(Error("exec: environment variable contains NUL"));
    block += Wide(e);
    block += L'\0';
  }
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

Duration FromFiletime(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100-nanosecond ticks, so 10,000,000 ticks become 1,000,000,000 Duration units,
  // one second in nanoseconds.
  return Duration(static_cast<int64_t>(v.QuadPart) * 100);
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  // These traits let UniqueAny release the block with FreeEnvironmentStringsW on every return
  // path.
  struct EnvironmentStringsTraits {
    using Type = wchar_t*;
    static Type Invalid() { return nullptr; }
    static bool IsValid(Type p) { return p != nullptr; }
    static bool Close(Type p) { return ::FreeEnvironmentStringsW(p) != FALSE; }
  };
  std::vector<std::string> out;
  const morvath::common::win::UniqueAny<EnvironmentStringsTraits> block(::GetEnvironmentStringsW());
  if (!block) return out;
  // The block is a run of NUL-terminated entries ended by an empty one.
  for (const wchar_t* p = block.get(); *p; p += wcslen(p) + 1) out.push_back(Narrow(p));
  return out;
}

Result<UniqueHandle> OpenNullDevice(bool forWrite) {
  HANDLE h = ::CreateFileW(L"NUL", forWrite ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(morvath::common::syserror::LastSyscallError("open NUL"));
  return UniqueHandle(h);
}

Result<Pipe> MakePipe() {
  Pipe p;
  // Null security attributes leave both ends non-inheritable; CreateChild makes the inheritable
  // copies it needs.
  if (!::CreatePipe(p.Read.put(), p.Write.put(), nullptr, 0)) return Fail(morvath::common::syserror::LastSyscallError("CreatePipe"));
  return p;
}

Status WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // Writes at most 1 MiB per call and loops, because WriteFile may report fewer bytes written
    // than asked.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return Fail(morvath::common::syserror::LastSyscallError("write"));
    data.remove_prefix(written);
  }
  return Ok();
}

Result<types::ProcessState> WaitProcess(HANDLE process, types::Pid pid, DWORD timeoutMs) {
  const DWORD w = ::WaitForSingleObject(process, timeoutMs);
  // A time-out is an error carrying WAIT_TIMEOUT as its code, so callers can tell it apart from a
  // failed wait.
  if (w == WAIT_TIMEOUT) return Fail(Error::WithCode("wait: timed out", WAIT_TIMEOUT));
  if (w != WAIT_OBJECT_0) return Fail(morvath::common::syserror::LastSyscallError("wait"));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return Fail(morvath::common::syserror::LastSyscallError("GetExitCodeProcess"));
  types::ProcessState s;
  s.Pid = pid;
  s.ExitCode = static_cast<types::ExitCode>(code);
  FILETIME created, exited, kernel, user;
  // Times are best effort: if GetProcessTimes fails, the state keeps its default times and the
  // wait still succeeds.
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    s.UserTime = FromFiletime(user);
    s.SystemTime = FromFiletime(kernel);
  }
  return s;
}

Result<Child> CreateChild(const ChildSpec& spec) {
  const std::wstring app = Wide(spec.Path);
  auto line = ComposeCommandLine(spec.Args, spec.Rule);
  if (!line) return Fail(line.error());
  std::wstring cmdline = Wide(*line);
  std::wstring envBlock;
  if (spec.Env) {
    auto block = EnvBlock(*spec.Env);
    if (!block) return Fail(block.error());
    envBlock = std::move(*block);
  }
  const std::wstring dir = Wide(spec.Dir);
  // Every start failure is reported under "fork/exec <path>" with the Windows error code.
  auto startError = [&](DWORD code) {
    return morvath::common::syserror::SyscallError(Sprintf("fork/exec %s", spec.Path), morvath::common::syserror::FromCode(code));
  };

  // Locals declared after this are destroyed first, so the inheritable copies close before the
  // lock is released.
  std::lock_guard lock(CreationMutex());

  // Inheritable copies of the three standard handles, and only those.
  const HANDLE self = ::GetCurrentProcess();
  // A null entry gets no copy, and that standard handle stays null in the child.
  const HANDLE sources[3] = {spec.Stdin, spec.Stdout, spec.Stderr};
  UniqueHandle inherited[3];
  std::vector<HANDLE> list;
  for (int i = 0; i < 3; ++i) {
    if (!sources[i]) continue;
    // The same source twice (stdout and stderr into one pipe) gets one copy.
    bool dup = false;
    for (int j = 0; j < i; ++j)
      if (sources[j] == sources[i] && inherited[j]) {
        dup = true;
        break;
      }
    if (dup) continue;
    // The copy is inheritable (TRUE) and has the same access as its source.
    if (!::DuplicateHandle(self, sources[i], self, inherited[i].put(), 0, TRUE, DUPLICATE_SAME_ACCESS))
      return Fail(startError(::GetLastError()));
    list.push_back(inherited[i].get());
  }
  // Finds the copy made for slot i, or for an earlier slot with the same source. Stderr sharing
  // stdout's pipe gets inherited[1], and a null source gets null.
  auto handleFor = [&](int i) -> HANDLE {
    for (int j = 0; j <= i; ++j)
      if (sources[j] == sources[i] && inherited[j]) return inherited[j].get();
    return nullptr;
  };

  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttrListDeleter> attrs;
  {
    // Only freed until initialised; deleted as a list from then on.
    std::unique_ptr<void, HeapDeleter> memory(::HeapAlloc(::GetProcessHeap(), 0, attrSize));
    if (!memory) return Fail(startError(ERROR_NOT_ENOUGH_MEMORY));
    auto* attrList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.get());
    if (!::InitializeProcThreadAttributeList(attrList, 1, 0, &attrSize)) return Fail(startError(::GetLastError()));
    // Ownership moves to attrs only after initialisation succeeds, so each deleter matches the
    // memory's state.
    attrs.reset(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory.release()));
  }
  // With no handles, no attribute is set and inheritance is turned off in the CreateProcessW call.
  if (!list.empty() && !::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                                    list.size() * sizeof(HANDLE), nullptr, nullptr))
    return Fail(startError(::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handleFor(0);
  si.StartupInfo.hStdOutput = handleFor(1);
  si.StartupInfo.hStdError = handleFor(2);
  si.lpAttributeList = attrs.get();

  PROCESS_INFORMATION pi{};
  // Inheritance must be TRUE for the handle list to take effect; the list then limits what the
  // child inherits to the copies.
  const BOOL ok = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, list.empty() ? FALSE : TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                   spec.Env ? envBlock.data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                                   &si.StartupInfo, &pi);
  if (!ok) return Fail(startError(::GetLastError()));
  const UniqueHandle thread(pi.hThread);  // unused: closed on the way out
  Child c;
  // The process handle is kept for WaitProcess. The inheritable copies close on return, and the
  // child keeps its own inherited handles.
  c.Process.reset(pi.hProcess);
  c.Pid = static_cast<types::Pid>(pi.dwProcessId);
  return c;
}

}  // namespace morvath::common::runner::win
