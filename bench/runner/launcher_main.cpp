// The runner benchmark's reference: the least a program can do to start a
// child and wait for it the way the agent's command runner does, straight on
// the system calls. Standard input from the null device; standard output and
// error each through a pipe, either read into memory ("memory", as Run does)
// or copied into two files opened for appending before each child ("files",
// as RunCommandAndOutputToFile does). It times only its loop over the
// children and prints the milliseconds per child: its own start, which a
// command interpreter would spread over its children, is not in the figure.
//
//   bench_launcher.exe memory|files CHILDREN CHILD_EXE FOLDER
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_launcher: %s failed: %lu\n", what, ::GetLastError());
  std::exit(1);
}

std::wstring Wide(const char* s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

HANDLE Inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    Die("DuplicateHandle");
  return copy;
}

// Reads the pipe until the child's end is closed; appends to `file` unless it
// is null, else keeps the bytes.
void Drain(HANDLE pipe, HANDLE file, std::string& kept) {
  char buf[16 * 1024];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
    if (file == nullptr) {
      kept.append(buf, n);
      continue;
    }
    DWORD written = 0;
    if (n > 0 && !::WriteFile(file, buf, n, &written, nullptr)) Die("WriteFile");
  }
  if (::GetLastError() != ERROR_BROKEN_PIPE && ::GetLastError() != ERROR_HANDLE_EOF) Die("ReadFile");
}

HANDLE OpenForAppend(const std::wstring& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) Die("CreateFileW");
  return h;
}

void RunChild(const std::wstring& child, bool toFiles, const std::wstring& folder) {
  HANDLE outFile = nullptr, errFile = nullptr;
  if (toFiles) {
    outFile = OpenForAppend(folder + L"\\launcher-out.txt");
    errFile = OpenForAppend(folder + L"\\launcher-err.txt");
  }
  const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) Die("CreateFileW NUL");
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&outRead, &outWrite, nullptr, 0) || !::CreatePipe(&errRead, &errWrite, nullptr, 0))
    Die("CreatePipe");
  HANDLE handles[3] = {Inheritable(nul), Inheritable(outWrite), Inheritable(errWrite)};
  ::CloseHandle(nul);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);

  // The three handles and no other reach the child, as with the runner.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* attrs = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (attrs == nullptr || !::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                   nullptr))
    Die("the handle list");
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles[0];
  si.StartupInfo.hStdOutput = handles[1];
  si.StartupInfo.hStdError = handles[2];
  si.lpAttributeList = attrs;
  std::wstring line = L"\"" + child + L"\"";
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(child.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si.StartupInfo,
                        &pi))
    Die("CreateProcessW");
  ::DeleteProcThreadAttributeList(attrs);
  ::HeapFree(::GetProcessHeap(), 0, attrs);
  for (HANDLE h : handles) ::CloseHandle(h);
  ::CloseHandle(pi.hThread);

  // The child writes a line to each stream at most: reading one pipe after
  // the other cannot block it.
  std::string out, err;
  Drain(outRead, outFile, out);
  Drain(errRead, errFile, err);
  if (::WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) Die("WaitForSingleObject");
  DWORD code = 0;
  if (!::GetExitCodeProcess(pi.hProcess, &code) || code != 0) Die("the child");
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(outRead);
  ::CloseHandle(errRead);
  if (toFiles) {
    ::CloseHandle(outFile);
    ::CloseHandle(errFile);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc == 5 ? std::atoi(argv[2]) : 0;
  const bool toFiles = argc == 5 && std::strcmp(argv[1], "files") == 0;
  if (children <= 0 || (!toFiles && std::strcmp(argv[1], "memory") != 0)) {
    std::fprintf(stderr, "usage: bench_launcher memory|files CHILDREN CHILD_EXE FOLDER\n");
    return 2;
  }
  const std::wstring child = Wide(argv[3]), folder = Wide(argv[4]);
  LARGE_INTEGER frequency, start, end;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  for (int i = 0; i < children; ++i) RunChild(child, toFiles, folder);
  ::QueryPerformanceCounter(&end);
  std::printf("%.3f\n", static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
                            static_cast<double>(frequency.QuadPart) / children);
  return 0;
}
