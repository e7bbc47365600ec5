#include "Common/fs/standard_file.h"
#include "Types/runner.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "Common/config/paths.h"
#include "Common/fs/path_error.h"
#include "Common/fs/read_file.h"
#include "Common/fs/temp_name.h"
#include "Common/fs/text_decode.h"
#include "Common/fs/walk.h"
#include "Common/fs/xml.h"
#include "Common/fs/zip_writer.h"
#include "Common/syserror/syserror_win.h"
#include "Common/text/utf.h"
#include "Common/win/unique_any_win.h"
#include "Types/format.h"

namespace morvath::common::fs {

namespace {

using types::FileHandle;

Error SysError(DWORD code) { return morvath::common::syserror::FromCode(code); }
Error LastError(std::string_view op, std::string_view path) {
  return PathError(op, path, morvath::common::syserror::LastError());
}

// File names cross to Windows in UTF-16; a name that is not valid UTF-8
// cannot name any file.
Result<std::wstring> WidePath(std::string_view op, const std::string& path) {
  auto u16 = morvath::common::text::Utf8ToUtf16(path);
  if (!u16) return Fail(PathError(op, path, SysError(ERROR_INVALID_NAME)));
  return std::wstring(u16->begin(), u16->end());
}

std::string Utf8Name(const wchar_t* name) { return morvath::common::win::Narrow(name); }

TimePoint FromFileTime(const FILETIME& ft) {
  // 100-ns intervals since 1601-01-01.
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  auto ticks = static_cast<int64_t>(u.QuadPart) - kEpochDiff;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ticks * 100)));
}

uint32_t ModeOf(DWORD attrs) {
  uint32_t mode = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) mode |= 0111;
  return mode;
}

// Also a types::NativeFile, so the command runner can hand it to a child
// process as its output.
class WinFile final : public types::OpenFile, public types::NativeFile {
 public:
  WinFile(std::string name, morvath::common::win::UniqueHandle h, int flags)
      : name_(std::move(name)), handle_(std::move(h)), live_(handle_.get()), flags_(flags) {}
  const std::string& Name() const override { return name_; }

  // Null once closed. Read without the lock: every log line asks for it, and
  // the lock gave a writer no more than this does (a close that comes after
  // the read and before the write leaves a closed handle either way).
  HANDLE Get() const { return live_.load(std::memory_order_acquire); }
  int Flags() const { return flags_; }
  std::uintptr_t NativeHandle() const override { return reinterpret_cast<std::uintptr_t>(Get()); }
  Status CloseNative() override {
    auto closed = CloseHandle();
    if (!closed) return Fail(closed.error());
    if (!*closed) return Fail(Error(Sprintf("close %s: file already closed", name_)));
    return Ok();
  }
  // Closes the handle; false when it was already closed.
  Result<bool> CloseHandle() {
    std::lock_guard lock(mu_);
    if (!handle_) return false;
    live_.store(nullptr, std::memory_order_release);
    if (auto st = handle_.Close(); !st) return Fail(PathError("close", name_, st.error()));
    return true;
  }

 private:
  std::string name_;
  std::mutex mu_;
  morvath::common::win::UniqueHandle handle_;
  std::atomic<HANDLE> live_;
  int flags_;
};

// The caller's handle keeps the file alive while it is used: every log line
// comes through here, so no reference is counted per call.
Result<WinFile*> Live(const FileHandle& file, std::string_view op) {
  auto* f = dynamic_cast<WinFile*>(file.get());
  if (!f) return Fail(Error("invalid argument"));
  if (f->Get() == nullptr) return Fail(Error(Sprintf("%s %s: file already closed", std::string(op), f->Name())));
  return f;
}

Result<morvath::common::win::UniqueHandle> OpenRaw(const std::string& path, int flags, uint32_t mode) {
  auto wide = WidePath("open", path);
  if (!wide) return Fail(wide.error());
  DWORD access = 0;
  switch (flags & 0x3) {
    case types::kReadOnly: access = GENERIC_READ; break;
    case types::kWriteOnly: access = GENERIC_WRITE; break;
    case types::kReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: return Fail(PathError("open", path, SysError(ERROR_INVALID_PARAMETER)));
  }
  if (flags & types::kAppend) {
    // Every write lands at the end, even with other writers on the file.
    access &= ~static_cast<DWORD>(GENERIC_WRITE);
    access |= FILE_APPEND_DATA;
  }
  DWORD disposition = OPEN_EXISTING;
  const bool create = flags & types::kCreate, excl = flags & types::kExclusive, trunc = flags & types::kTruncate;
  if (create && excl) disposition = CREATE_NEW;
  else if (create && trunc) disposition = CREATE_ALWAYS;
  else if (create) disposition = OPEN_ALWAYS;
  else if (trunc) disposition = TRUNCATE_EXISTING;
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  if (create && (mode & 0200) == 0) attrs = FILE_ATTRIBUTE_READONLY;
  const DWORD share = (flags & types::kDenyWrite) ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  morvath::common::win::UniqueHandle h(
      ::CreateFileW(wide->c_str(), access, share, nullptr, disposition, attrs, nullptr));
  if (!h) {
    DWORD err = ::GetLastError();
    // Emptying an existing file whose creation disposition cannot do it.
    if (err == ERROR_ACCESS_DENIED && disposition == CREATE_ALWAYS) {
      h.reset(::CreateFileW(wide->c_str(), access, share, nullptr, TRUNCATE_EXISTING, attrs, nullptr));
      if (h) return h;
    }
    return Fail(PathError("open", path, SysError(err)));
  }
  return h;
}

Status WriteAll(HANDLE h, std::string_view bytes, std::string_view op, const std::string& name,
                std::optional<uint64_t> offset = std::nullopt) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    OVERLAPPED ov{};
    OVERLAPPED* pov = nullptr;
    if (offset) {
      uint64_t at = *offset + done;
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      pov = &ov;
    }
    if (!::WriteFile(h, bytes.data() + done, chunk, &wrote, pov)) return Fail(LastError(op, name));
    if (wrote == 0) return Fail(PathError(op, name, Error("short write")));
    done += wrote;
  }
  return Ok();
}

struct FindTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(Type h) { ::FindClose(h); }
};
using UniqueFind = morvath::common::win::UniqueAny<FindTraits>;

struct Entry {
  std::string name;
  DWORD attrs = 0;
};

// The entries of a folder ("." and ".." left out), sorted by name.
Result<std::vector<Entry>> ListDir(const std::string& path, std::string_view op) {
  auto wide = WidePath(op, path);
  if (!wide) return Fail(wide.error());
  std::wstring pattern = *wide;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  UniqueFind find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  std::vector<Entry> out;
  if (!find) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return out;  // an empty drive root
    // A file where a folder is expected.
    if (err == ERROR_DIRECTORY || err == ERROR_INVALID_NAME) {
      DWORD attrs = ::GetFileAttributesW(wide->c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) err = ERROR_DIRECTORY;
    }
    return Fail(PathError(op, path, SysError(err)));
  }
  do {
    if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
    out.push_back({Utf8Name(fd.cFileName), fd.dwFileAttributes});
  } while (::FindNextFileW(find.get(), &fd));
  if (DWORD err = ::GetLastError(); err != ERROR_NO_MORE_FILES) return Fail(PathError(op, path, SysError(err)));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Result<WIN32_FILE_ATTRIBUTE_DATA> Attributes(std::string_view op, const std::string& path) {
  auto wide = WidePath(op, path);
  if (!wide) return Fail(wide.error());
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return Fail(LastError(op, path));
  return data;
}

Status RemoveTree(const std::string& path, const std::wstring& wide, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(wide.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    // A link to a folder goes as the link; what it points to stays.
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      auto entries = ListDir(path, "open");
      if (!entries) return Fail(entries.error());
      for (const auto& e : *entries) {
        std::string child = morvath::common::config::JoinPath({path, e.name});
        auto w = WidePath("remove", child);
        if (!w) return Fail(w.error());
        if (auto st = RemoveTree(child, *w, e.attrs); !st) return st;
      }
    }
    if (!::RemoveDirectoryW(wide.c_str())) return Fail(LastError("remove", path));
    return Ok();
  }
  if (!::DeleteFileW(wide.c_str())) return Fail(LastError("remove", path));
  return Ok();
}

// Creates a file in dir named by nextName, never reusing an existing name;
// shown names the file in the error when no name is free.
Result<std::pair<std::string, morvath::common::win::UniqueHandle>> CreateUnique(
    const std::string& dir, const std::function<Result<std::string>()>& nextName, std::string_view shown, int flags,
    uint32_t mode) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto name = nextName();
    if (!name) return Fail(name.error());
    std::string path = morvath::common::config::JoinPath({dir, *name});
    auto h = OpenRaw(path, flags | types::kCreate | types::kExclusive, mode);
    if (h) return std::pair{path, std::move(*h)};
    if (!h.error().HasCode(ERROR_FILE_EXISTS) && !h.error().HasCode(ERROR_ALREADY_EXISTS)) return Fail(h.error());
  }
  return Fail(PathError("createtemp", morvath::common::config::JoinPath({dir, std::string(shown)}),
                        Error("too many attempts to find a free name")));
}

// The attributes that a file's owner gives it and that a new file can be
// given; the archive bit is set anyway, as by any change of content.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                  FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// What a rewrite keeps of the file it replaces, read before anything is
// written.
struct Replaced {
  bool exists = false;
  // A symbolic link or junction: the new file takes its place, and neither
  // its attributes, time and streams nor those of what it leads to are
  // copied (the access list read through it is, as it always was).
  bool link = false;
  DWORD attributes = 0;  // of kKeptAttributes
  FILETIME created{};
};

// What is at path now. A folder, and a read-only file, are refused as
// opening them for writing refuses them, before anything is written.
Result<Replaced> LookAtDestination(const std::wstring& wide, const std::string& path) {
  Replaced r;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return r;
    return Fail(PathError("open", path, SysError(code)));
  }
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) {
    return Fail(PathError("open", path, SysError(ERROR_ACCESS_DENIED)));
  }
  r.exists = true;
  r.link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if (!r.link) {
    r.attributes = data.dwFileAttributes & kKeptAttributes;
    r.created = data.ftCreationTime;
  }
  return r;
}

// A step on the file written beside path failed.
Error SiblingError(const std::string& path, std::string_view op, const std::string& sibling, DWORD code) {
  return PathError("write", path, PathError(op, sibling, SysError(code)));
}

// The named streams of the replaced file (its content is the one stream
// without a name, "::$DATA"), copied into the new file under their names. A
// file system without streams lists none.
Status CopyStreams(const std::string& path, const std::wstring& wide, const std::string& sibling,
                   const std::wstring& siblingWide) {
  WIN32_FIND_STREAM_DATA stream;
  UniqueFind find(::FindFirstStreamW(wide.c_str(), FindStreamInfoStandard, &stream, 0));
  if (!find) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
        code == ERROR_CALL_NOT_IMPLEMENTED)
      return Ok();
    return Fail(PathError("write", path, PathError("FindFirstStream", path, SysError(code))));
  }
  std::vector<char> buf(1 << 16);
  do {
    const std::wstring_view name = stream.cStreamName;
    if (name == L"::$DATA" || !name.ends_with(L":$DATA")) continue;
    const std::string from = path + Utf8Name(stream.cStreamName), to = sibling + Utf8Name(stream.cStreamName);
    morvath::common::win::UniqueHandle in(::CreateFileW((wide + std::wstring(name)).c_str(), GENERIC_READ,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in) return Fail(PathError("write", path, LastError("open", from)));
    morvath::common::win::UniqueHandle out(::CreateFileW((siblingWide + std::wstring(name)).c_str(), GENERIC_WRITE,
                                                         0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return Fail(PathError("write", path, LastError("open", to)));
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        return Fail(PathError("write", path, LastError("read", from)));
      }
      if (got == 0) break;
      if (auto st = WriteAll(out.get(), std::string_view(buf.data(), got), "write", to); !st) {
        return Fail(PathError("write", path, st.error()));
      }
    }
    if (!::FlushFileBuffers(out.get())) return Fail(PathError("write", path, LastError("sync", to)));
  } while (::FindNextStreamW(find.get(), &stream));
  if (const DWORD code = ::GetLastError(); code != ERROR_HANDLE_EOF) {
    return Fail(PathError("write", path, PathError("FindNextStream", path, SysError(code))));
  }
  return Ok();
}

// The replaced file's access list, owner and group go onto its replacement
// before the move, so that a rewrite changes the content and nothing else (a
// list that an administrator set on the file stays). A new file keeps what it
// inherited from its folder.
Status KeepSecurity(const std::wstring& replaced, const std::wstring& replacement, const std::string& path,
                    const std::string& sibling) {
  constexpr SECURITY_INFORMATION kKept =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  std::vector<unsigned char> sd;
  while (!::GetFileSecurityW(replaced.c_str(), kKept, sd.data(), static_cast<DWORD>(sd.size()), &size)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    if (code != ERROR_INSUFFICIENT_BUFFER || size <= sd.size()) {
      return Fail(PathError("write", path, PathError("GetFileSecurity", path, SysError(code))));
    }
    sd.resize(size);
  }
  if (::SetFileSecurityW(replacement.c_str(), kKept, sd.data())) return Ok();
  // Only a process holding the restore privilege may make another account
  // the owner of a file; the access list is what protects it.
  if (::GetLastError() == ERROR_INVALID_OWNER &&
      ::SetFileSecurityW(replacement.c_str(), DACL_SECURITY_INFORMATION, sd.data()))
    return Ok();
  return Fail(SiblingError(path, "SetFileSecurity", sibling, ::GetLastError()));
}

// What a rewrite takes over from the file it replaces.
enum class Carry : bool {
  // Attributes, creation time, named streams, access list.
  All,
  // Nothing: a file of the agent's own, which has nothing of that kind.
  Nothing,
};

// Writes bytes to path through a flushed file beside it that is then moved
// over it. The new file takes on what the replaced one carried (attributes,
// creation time, named streams, access list) unless told to carry nothing;
// the move replaces whatever stands at path, a link itself rather than what
// it leads to. Each failure says which step failed, on which file, and why.
// Not ReplaceFileW, though it keeps much of this by itself: it is no single
// rename (its documented failures leave no file at path), it cannot write
// through, and it acts on what a link at path leads to (under Wine it moved
// away and deleted the link's target, a whole folder for a folder link).
Status WriteReplacing(const std::string& path, std::string_view bytes, uint32_t mode, Carry carry = Carry::All) {
  auto wide = WidePath("open", path);
  if (!wide) return Fail(wide.error());
  auto replaced = LookAtDestination(*wide, path);
  if (!replaced) return Fail(replaced.error());
  // A short name of one length, so that it fits wherever path fits.
  auto tmp = CreateUnique(morvath::common::config::ParentPath(path), RandomSiblingName, "~mv?????.tmp",
                          types::kWriteOnly, 0600);
  if (!tmp) return Fail(PathError("write", path, tmp.error()));
  auto& [tmpPath, h] = *tmp;
  auto tmpWide = WidePath("open", tmpPath);
  if (!tmpWide) return Fail(tmpWide.error());
  auto discard = [&](Error e) -> Status {
    h.reset();
    // Clean-up only: the error says what went wrong.
    (void)::DeleteFileW(tmpWide->c_str());
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(h.get(), bytes, "write", path); !st) return discard(st.error());
  if (carry == Carry::All && replaced->exists && !replaced->link) {
    if (auto st = CopyStreams(path, *wide, tmpPath, *tmpWide); !st) return discard(st.error());
    FILE_BASIC_INFO basic{};
    basic.CreationTime.LowPart = replaced->created.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(replaced->created.dwHighDateTime);
    basic.FileAttributes = replaced->attributes | FILE_ATTRIBUTE_ARCHIVE;
    if (!::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic)) {
      return discard(SiblingError(path, "SetFileInformationByHandle", tmpPath, ::GetLastError()));
    }
  }
  if (!::FlushFileBuffers(h.get())) return discard(LastError("sync", path));
  h.reset();
  if (carry == Carry::All && replaced->exists) {
    if (auto st = KeepSecurity(*wide, *tmpWide, path, tmpPath); !st) return discard(st.error());
  }
  if (!::MoveFileExW(tmpWide->c_str(), wide->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return discard(PathError("replace", path, SysError(::GetLastError())));
  }
  if ((mode & 0200) == 0) {
    ::SetFileAttributesW(wide->c_str(), replaced->attributes | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  }
  return Ok();
}

// ---------------------------------------------------------------- ZIP

class ZipInput final : public morvath::common::fs::zip::Input {
 public:
  ZipInput(std::string name, morvath::common::win::UniqueHandle h) : name_(std::move(name)), h_(std::move(h)) {}
  Result<morvath::common::fs::zip::InputInfo> Info() override {
    BY_HANDLE_FILE_INFORMATION bi;
    if (!::GetFileInformationByHandle(h_.get(), &bi)) return Fail(LastError("stat", name_));
    morvath::common::fs::zip::InputInfo info;
    info.Size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
    info.ModTime = FromFileTime(bi.ftLastWriteTime);
    info.Mode = ModeOf(bi.dwFileAttributes);
    return info;
  }
  Result<size_t> Read(char* buf, size_t n) override {
    DWORD got = 0;
    if (!::ReadFile(h_.get(), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
      return Fail(LastError("read", name_));
    }
    return static_cast<size_t>(got);
  }
  Status Close() override {
    if (auto st = h_.Close(); !st) return Fail(PathError("close", name_, st.error()));
    return Ok();
  }

 private:
  std::string name_;
  morvath::common::win::UniqueHandle h_;
};

// The archive, written through a 4096-byte buffer of consecutive bytes.
class ZipOutput final : public morvath::common::fs::zip::Output {
 public:
  ZipOutput(std::shared_ptr<WinFile> file) : file_(std::move(file)) {}
  Status WriteAt(uint64_t offset, std::string_view bytes) override {
    if (!buf_.empty() && offset != bufStart_ + buf_.size()) {
      if (auto st = Drain(); !st) return st;
    }
    if (buf_.empty()) bufStart_ = offset;
    buf_.append(bytes);
    if (buf_.size() >= kBlock) return Drain();
    return Ok();
  }
  Status Flush() override { return Drain(); }
  Status Close() override {
    auto closed = file_->CloseHandle();
    if (!closed) return Fail(closed.error());
    return Ok();
  }

 private:
  static constexpr size_t kBlock = 4096;
  Status Drain() {
    if (buf_.empty()) return Ok();
    auto st = WriteAll(file_->Get(), buf_, "write", file_->Name(), bufStart_);
    buf_.clear();
    return st;
  }
  std::shared_ptr<WinFile> file_;
  std::string buf_;
  uint64_t bufStart_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- reader

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  auto opened = OpenRaw(path, types::kReadOnly, 0);
  if (!opened) return Fail(opened.error());
  morvath::common::win::UniqueHandle& file = *opened;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return Fail(LastError("read", path));
  auto tooLarge = [&] {
    return PathError("read", path, Error(Sprintf("file is larger than %d bytes", static_cast<uint64_t>(maxBytes))));
  };
  if (static_cast<uint64_t>(size.QuadPart) > maxBytes) return Fail(tooLarge());
  std::string out;
  try {
    out.reserve(static_cast<size_t>(size.QuadPart));
    std::vector<char> buf(1 << 16);
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
        return Fail(PathError("read", path, SysError(err)));
      }
      if (got == 0) break;
      if (out.size() + got > maxBytes) return Fail(tooLarge());
      out.append(buf.data(), got);
    }
  } catch (const std::bad_alloc&) {
    return Fail(PathError("read", path, Error("not enough memory to read the file")));
  }
  return out;
}

// ---------------------------------------------------------------- StandardFile

Status StandardFile::Close(const FileHandle& file) {
  auto f = std::dynamic_pointer_cast<WinFile>(file);
  if (!f) return Fail(Error("invalid argument"));
  return f->CloseNative();
}

Result<FileHandle> StandardFile::Create(const std::string& path) {
  return OpenFile(path, types::kReadWrite | types::kCreate | types::kTruncate, 0666);
}

Status StandardFile::Delete(const std::string& path) {
  auto wide = WidePath("remove", path);
  if (!wide) return Fail(wide.error());
  if (::DeleteFileW(wide->c_str())) return Ok();
  DWORD fileErr = ::GetLastError();
  if (::RemoveDirectoryW(wide->c_str())) return Ok();
  DWORD dirErr = ::GetLastError();
  // The folder's error only when the path is a folder.
  DWORD err = (dirErr != ERROR_DIRECTORY && fileErr == ERROR_ACCESS_DENIED) ? dirErr : fileErr;
  return Fail(PathError("remove", path, SysError(err)));
}

std::string StandardFile::FindXmlElementText(const pugi::xml_node& element) { return FirstChildText(element); }

std::pair<std::vector<std::string>, MaybeError> StandardFile::GetFilesInPath(const std::string& root) {
  auto attrs = Attributes("lstat", root);
  if (!attrs) return {{}, attrs.error()};
  auto entryOf = [](std::string name, DWORD a) {
    return WalkEntry{std::move(name), (a & FILE_ATTRIBUTE_DIRECTORY) != 0, (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
  };
  return WalkFiles(root, entryOf(root, attrs->dwFileAttributes),
                   [&](const std::string& dir) -> Result<std::vector<WalkEntry>> {
                     auto entries = ListDir(dir, "open");
                     if (!entries) return Fail(entries.error());
                     std::vector<WalkEntry> out;
                     out.reserve(entries->size());
                     for (auto& e : *entries) out.push_back(entryOf(std::move(e.name), e.attrs));
                     return out;
                   });
}

Result<bool> StandardFile::IsLink(const std::string& path) {
  auto attrs = Attributes("lstat", path);
  if (!attrs) return Fail(attrs.error());
  if (!(attrs->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  // The search record carries the reparse tag of the entry itself.
  auto wide = WidePath("lstat", path);
  if (!wide) return Fail(wide.error());
  WIN32_FIND_DATAW fd;
  UniqueFind find(::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  if (!find || !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // Symbolic links and junctions are name surrogates; a tag of 0 is no
  // valid tag at all (Wine gives it for its links), so it counts as a link.
  return fd.dwReserved0 == 0 || IsReparseTagNameSurrogate(fd.dwReserved0);
}

bool StandardFile::IsNotExist(const Error& err) { return IsNotExistError(err); }

Result<bool> StandardFile::IsPathPresent(const std::string& path) {
  auto attrs = Attributes("GetFileAttributesEx", path);
  if (attrs) return true;
  if (IsNotExistError(attrs.error())) return false;
  return Fail(Errorf("error checking whether path exists: %w", attrs.error()));
}

Status StandardFile::Mkdir(const std::string& path, uint32_t) {
  auto wide = WidePath("mkdir", path);
  if (!wide) return Fail(wide.error());
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) return Fail(LastError("mkdir", path));
  return Ok();
}

Status StandardFile::MkdirAll(const std::string& path, uint32_t mode) {
  if (auto attrs = Attributes("mkdir", path)) {
    if (attrs->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return Fail(PathError("mkdir", path, SysError(ERROR_DIRECTORY)));
  }
  std::string parent = morvath::common::config::ParentPath(path);
  if (!parent.empty() && parent != path && morvath::common::config::CleanPath(parent) != morvath::common::config::CleanPath(path)) {
    if (auto st = MkdirAll(parent, mode); !st) return st;
  }
  auto st = Mkdir(path, mode);
  if (!st) {
    // Made meanwhile by someone else, or the path is a drive root.
    if (auto attrs = Attributes("mkdir", path); attrs && (attrs->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Ok();
    }
    return st;
  }
  return Ok();
}

std::string StandardFile::Name(const FileHandle& file) { return file ? file->Name() : ""; }

Result<FileHandle> StandardFile::OpenFile(const std::string& path, int flags, uint32_t mode) {
  auto h = OpenRaw(path, flags, mode);
  if (!h) return Fail(h.error());
  return std::make_shared<WinFile>(path, std::move(*h), flags);
}

Result<std::vector<std::string>> StandardFile::ReadDir(const std::string& path) {
  auto entries = ListDir(path, "open");
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

Result<std::string> StandardFile::ReadFile(const std::string& path) { return ReadWholeFile(path); }

Result<std::string> StandardFile::ReadFileToUTF8(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return bytes;
  return DecodeToUtf8(*bytes);
}

Status StandardFile::ReadXmlFromFile(pugi::xml_document& doc, const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return Fail(bytes.error());
  return ParseXml(doc, *bytes, path);
}

Status StandardFile::RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  auto wide = WidePath("remove", path);
  if (!wide) return Fail(wide.error());
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(PathError("remove", path, SysError(err)));
  }
  return RemoveTree(path, *wide, attrs);
}

Result<int64_t> StandardFile::Size(const std::string& path) {
  auto attrs = Attributes("GetFileAttributesEx", path);
  if (!attrs) return Fail(attrs.error());
  return static_cast<int64_t>((static_cast<uint64_t>(attrs->nFileSizeHigh) << 32) | attrs->nFileSizeLow);
}

Result<types::FileInfo> StandardFile::Stat(const std::string& path) {
  auto wide = WidePath("CreateFile", path);
  if (!wide) return Fail(wide.error());
  // Opening for no access follows links and works on folders too.
  morvath::common::win::UniqueHandle h(::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  types::FileInfo info;
  info.Name = morvath::common::config::BaseName(path);
  if (!h) {
    // Some system files refuse even that; their attributes still answer.
    DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) return Fail(PathError("CreateFile", path, SysError(err)));
    auto attrs = Attributes("GetFileAttributesEx", path);
    if (!attrs) return Fail(attrs.error());
    info.Size = static_cast<int64_t>((static_cast<uint64_t>(attrs->nFileSizeHigh) << 32) | attrs->nFileSizeLow);
    info.Mode = ModeOf(attrs->dwFileAttributes);
    info.ModTime = FromFileTime(attrs->ftLastWriteTime);
    info.IsDir = attrs->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    return info;
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h.get(), &bi)) return Fail(LastError("GetFileInformationByHandle", path));
  info.IsDir = bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info.Size = info.IsDir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  info.Mode = ModeOf(bi.dwFileAttributes);
  info.ModTime = FromFileTime(bi.ftLastWriteTime);
  return info;
}

Status StandardFile::Sync(const FileHandle& file) {
  auto f = Live(file, "sync");
  if (!f) return Fail(f.error());
  if (!::FlushFileBuffers((*f)->Get())) return Fail(LastError("sync", (*f)->Name()));
  return Ok();
}

Result<std::string> StandardFile::TempDir(const std::string& folder, const std::string& prefix) {
  if (prefix.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return Fail(Error("prefix for temp directory can't be empty"));
  }
  std::string dir = folder.empty() ? morvath::common::config::Paths().LocalTempDir : folder;
  if (auto st = MkdirAll(dir, 0770); !st) return Fail(st.error());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto name = RandomTempName("mkdirtemp", prefix);
    if (!name) return Fail(name.error());
    std::string path = morvath::common::config::JoinPath({dir, *name});
    auto st = Mkdir(path, 0700);
    if (st) return path;
    if (!st.error().HasCode(ERROR_ALREADY_EXISTS) && !st.error().HasCode(ERROR_FILE_EXISTS)) return Fail(st.error());
  }
  return Fail(PathError("mkdirtemp", morvath::common::config::JoinPath({dir, prefix}), Error("too many attempts to find a free name")));
}

Result<FileHandle> StandardFile::TempFile(const std::string& pattern) {
  const std::string& dir = morvath::common::config::Paths().LocalTempDir;
  if (auto st = MkdirAll(dir, 0770); !st) return Fail(st.error());
  auto made = CreateUnique(dir, [&] { return RandomTempName("createtemp", pattern); }, pattern, types::kReadWrite, 0600);
  if (!made) return Fail(made.error());
  return std::make_shared<WinFile>(made->first, std::move(made->second),
                                   types::kReadWrite | types::kCreate | types::kExclusive);
}

Status StandardFile::Truncate(const std::string& path, int64_t size) {
  if (size < 0) return Fail(PathError("truncate", path, SysError(ERROR_NEGATIVE_SEEK)));
  auto opened = OpenRaw(path, types::kWriteOnly, 0);
  if (!opened) {
    return Fail(PathError("truncate", path,
                          opened.error().Causes().empty() ? opened.error() : *opened.error().Causes().front()));
  }
  morvath::common::win::UniqueHandle& file = *opened;
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
    return Fail(LastError("truncate", path));
  }
  return Ok();
}

Result<size_t> StandardFile::WriteAt(const FileHandle& file, std::string_view bytes, int64_t offset) {
  auto f = Live(file, "write");
  if (!f) return Fail(f.error());
  if ((*f)->Flags() & types::kAppend) return Fail(Error("os: invalid use of WriteAt on file opened with O_APPEND"));
  if (offset < 0) return Fail(Error(Sprintf("writeat %s: negative offset", (*f)->Name())));
  HANDLE h = (*f)->Get();
  // A positioned write moves the file pointer; WriteString must not notice.
  LARGE_INTEGER zero{}, saved{};
  if (!::SetFilePointerEx(h, zero, &saved, FILE_CURRENT)) return Fail(LastError("write", (*f)->Name()));
  auto st = WriteAll(h, bytes, "write", (*f)->Name(), static_cast<uint64_t>(offset));
  ::SetFilePointerEx(h, saved, nullptr, FILE_BEGIN);
  if (!st) return Fail(st.error());
  return bytes.size();
}

Status StandardFile::WriteFile(const std::string& path, std::string_view bytes, uint32_t mode) {
  return WriteReplacing(path, bytes, mode);
}

Status StandardFile::WriteOwnFile(const std::string& path, std::string_view bytes) {
  return WriteReplacing(path, bytes, 0666, Carry::Nothing);
}

Result<size_t> StandardFile::WriteString(const FileHandle& file, std::string_view text) {
  auto f = Live(file, "write");
  if (!f) return Fail(f.error());
  if (auto st = WriteAll((*f)->Get(), text, "write", (*f)->Name()); !st) return Fail(st.error());
  return text.size();
}

Status StandardFile::WriteToFile(const std::string& path, const std::vector<std::string>& lines) {
  auto opened = OpenRaw(path, types::kReadWrite, 0600);
  if (!opened) return Fail(opened.error());
  morvath::common::win::UniqueHandle& file = *opened;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  // Closed whatever the write gives; a close failure is not reported.
  return WriteAll(file.get(), joined, "write", path);
}

Status StandardFile::WriteXmlToFile(const pugi::xml_document& doc, const std::string& path) {
  return WriteReplacing(path, SerializeXml(doc), 0666);
}

Status StandardFile::ZipFiles(const std::string& archivePath, const std::vector<std::string>& paths) {
  auto archive = OpenFile(archivePath, types::kReadWrite | types::kCreate | types::kTruncate, 0666);
  if (!archive) return Fail(archive.error());
  ZipOutput out(std::static_pointer_cast<WinFile>(*archive));
  auto opener = [](const std::string& path) -> Result<std::unique_ptr<morvath::common::fs::zip::Input>> {
    auto h = OpenRaw(path, types::kReadOnly, 0);
    if (!h) return Fail(h.error());
    return std::make_unique<ZipInput>(path, std::move(*h));
  };
  MaybeError err = morvath::common::fs::zip::WriteArchive(out, paths, opener);
  if (err) return Fail(*err);
  return Ok();
}

}  // namespace morvath::common::fs
