// The Windows side of the input types: path resolution for the protected-root
// test and the version query.
#include <windows.h>

#include <string>

#include "Agent/task/inputs.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Types/format.h"

namespace morvath::agent::task {

namespace {

Error LastError(std::string_view op, const std::wstring& path) {
  const DWORD code = ::GetLastError();
  return Error::WithCode(Sprintf("%s %s: %s", std::string(op), morvath::common::win::Narrow(path), morvath::common::syserror::SystemText(code)), code);
}

Result<std::wstring> FullPath(const std::wstring& path) {
  DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return Fail(LastError("GetFullPathName", path));
  std::wstring out(need, L'\0');
  DWORD got = ::GetFullPathNameW(path.c_str(), need, out.data(), nullptr);
  if (got == 0 || got >= need) return Fail(LastError("GetFullPathName", path));
  out.resize(got);
  return out;
}

// The path as the file system names an existing file or folder: links
// followed, long names, the stored case. nullopt when it does not exist.
std::optional<std::wstring> ResolveExisting(const std::wstring& path) {
  morvath::common::win::UniqueHandle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (int i = 0; i < 4; ++i) {
      DWORD got = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (got == 0) break;
      if (got < buf.size()) {
        buf.resize(got);
        return buf;
      }
      buf.resize(got + 1);
    }
  } else if (const DWORD code = ::GetLastError(); code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    // The long-name search below would only fail too, and it looks at each
    // component of the path in turn: under Wine 1.5 ms for every path that
    // a writeFile task is to create.
    return std::nullopt;
  }
  DWORD need = ::GetLongPathNameW(path.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring out(need, L'\0');
  DWORD got = ::GetLongPathNameW(path.c_str(), out.data(), need);
  if (got == 0 || got >= need) return std::nullopt;
  out.resize(got);
  return out;
}

std::wstring WithoutDevicePrefix(std::wstring p) {
  if (p.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + p.substr(8);
  if (p.starts_with(L"\\\\?\\")) return p.substr(4);
  return p;
}

}  // namespace

Result<std::string> NormalizePathForCheck(std::string_view path) {
  auto stripped = StripDevicePrefix(path);
  if (!stripped) return Fail(stripped.error());
  auto full = FullPath(morvath::common::win::Wide(*stripped));
  if (!full) return Fail(full.error());
  // Resolve the longest part of the path that exists; the rest is kept as
  // written.
  std::wstring head = *full;
  std::wstring tail;
  for (;;) {
    if (auto resolved = ResolveExisting(head)) {
      return morvath::common::win::Narrow(WithoutDevicePrefix(*resolved) + tail);
    }
    size_t sep = head.find_last_of(L'\\');
    if (sep == std::wstring::npos || sep + 1 >= head.size()) break;
    std::wstring parent = head.substr(0, sep);
    if (parent.empty() || parent.back() == L':' || parent == L"\\") parent += L'\\';
    if (parent.size() >= head.size()) break;
    tail = head.substr(sep) + tail;
    head = std::move(parent);
  }
  return morvath::common::win::Narrow(*full);
}

Result<std::string> QueryWindowsVersion() {
  // RtlGetVersion tells the truth regardless of the program's manifest.
  using RtlGetVersionFn = LONG WINAPI(OSVERSIONINFOW*);
  auto fn = morvath::common::win::BindSystemFunction<RtlGetVersionFn>("ntdll.dll", "RtlGetVersion");
  if (!fn) return Fail(fn.error());
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (LONG status = (*fn)(&info); status != 0) {
    return Fail(Error::WithCode(Sprintf("RtlGetVersion failed with status 0x%08X", static_cast<uint32_t>(status)),
                                static_cast<uint32_t>(status)));
  }
  return Sprintf("%d.%d.%d", static_cast<uint64_t>(info.dwMajorVersion), static_cast<uint64_t>(info.dwMinorVersion),
                 static_cast<uint64_t>(info.dwBuildNumber));
}

}  // namespace morvath::agent::task
