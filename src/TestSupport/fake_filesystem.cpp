/*
 * An in-memory, Windows-like file system for tests. Every node lives in nodes_, keyed by
 * Key(path), a normalized lower-case form. Lookups therefore ignore case and slash style, while
 * each Node keeps the spelling it was first given, and the map order lets listings scan a key
 * range by prefix. File bytes sit in shared Data blocks that open Handles also hold; their handle
 * count drives the sharing checks in Delete, RemoveAll and whole-file writes. Public operations
 * take mu_, ask CallRecorder through Enter for a scripted failure, then use the Locked helpers,
 * which expect mu_ held.
 */
#include "TestSupport/fake_filesystem.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

#include "Common/config/paths.h"
#include "Common/fs/path_error.h"
#include "Common/fs/temp_name.h"
#include "Common/fs/text_decode.h"
#include "Common/fs/xml.h"
#include "Common/fs/zip_writer.h"
#include "Common/syserror/syserror.h"
#include "Common/text/ascii.h"
#include "Types/format.h"

namespace morvath::testing {

namespace {

namespace syserror = morvath::common::syserror;

// Backslashes, no doubled or trailing separators (except a drive root).
std::string Normalize(std::string_view path) {
  // Example: "C:/dir//file/" becomes "C:\dir\file", while "C:\" keeps its trailing backslash
  // because it is a drive root.
  std::string out;
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '\\' && !(out.size() == 3 && out[1] == ':')) out.pop_back();
  return out;
}

std::string Key(std::string_view path) {
  std::string k = Normalize(path);
  // Lower-cases after normalizing, so "C:/Dir" and "c:\dir" share the key "c:\dir". A bare drive
  // "D:" becomes "d:\" so that it matches the root form.
  k = morvath::common::text::ToLowerAscii(k);
  if (k.size() == 2 && k[1] == ':') k.push_back('\\');
  return k;
}

bool IsRoot(const std::string& key) {
  // The three root forms are the empty key, "\" and a drive root such as "c:\". The folder helpers
  // never create nodes for them, and the queries treat them as existing folders.
  return key.empty() || key == "\\" || (key.size() == 3 && key[1] == ':' && key[2] == '\\');
}

std::string ParentKey(const std::string& key) {
  // Examples: "c:\a\b" gives "c:\a", "c:\a" gives "c:\", "\a" gives "\", and a name with no
  // backslash gives the empty root "".
  auto pos = key.rfind('\\');
  if (pos == std::string::npos) return "";
  if (pos == 2 && key[1] == ':') return key.substr(0, 3);
  if (pos == 0) return "\\";
  return key.substr(0, pos);
}

std::string BaseOf(const std::string& path) {
  std::string n = Normalize(path);
  auto pos = n.rfind('\\');
  // Last component as spelled, e.g. "C:/Data/Report.TXT" gives "Report.TXT".
  return pos == std::string::npos ? n : n.substr(pos + 1);
}

// The mode Windows reports: only the read-only attribute shows, and folders
// can always be entered.
uint32_t WindowsMode(uint32_t mode, bool dir) {
  // Only bit 0200 of the stored mode is consulted. Examples: 0644 reports 0666, 0444 stays 0444,
  // and a folder stored as 0700 reports 0777.
  uint32_t shown = (mode & 0200) ? 0666 : 0444;
  if (dir) shown |= 0111;
  return shown;
}

Error PathErr(std::string_view op, std::string_view path, uint32_t code) {
  // The error carries the operation name and the path as the caller spelled it.
  return morvath::common::fs::PathError(op, path, morvath::common::syserror::StandardError(code));
}

}  // namespace

// The bytes of one file plus the number of live Handles on it. Node and handles share it, so a
// write through a handle shows in the node at once.
struct FakeFileSystem::Data {
  std::string bytes;
  int openHandles = 0;
};

// One stored file or folder. Folders have no Data; link is set only by MarkLink; mode holds
// Unix-style permission bits as given.
struct FakeFileSystem::Node {
  std::string path;  // as first spelled
  bool dir = false;
  bool link = false;
  uint32_t mode = 0;
  TimePoint modTime{};
  std::shared_ptr<Data> data;  // files only
};

// Counts itself in Data::openHandles from construction until CloseData or destruction, whichever
// comes first.
class FakeFileSystem::Handle : public types::OpenFile {
 public:
  Handle(std::string name, std::string key, std::shared_ptr<Data> data, int flags)
      : name_(std::move(name)), key_(std::move(key)), data_(std::move(data)), flags_(flags) {
    ++data_->openHandles;
  }
  ~Handle() override { CloseData(); }
  const std::string& Name() const override { return name_; }

  void CloseData() {
    // closed_ keeps the count from dropping twice when an explicit Close is followed by the
    // destructor.
    if (!closed_) {
      closed_ = true;
      --data_->openHandles;
    }
  }

  // The path as passed to open. It is used in error messages and to find the node again when a
  // write updates modTime.
  std::string name_;
  std::string key_;
  std::shared_ptr<Data> data_;
  int flags_;
  // Write position used by WriteString. WriteAt leaves it alone.
  int64_t pos_ = 0;
  bool closed_ = false;
};

FakeFileSystem::FakeFileSystem(Clock* clock)
    : CallRecorder([](const std::string& path) { return Key(path); }), clock_(clock) {}
FakeFileSystem::~FakeFileSystem() = default;

// ---------------------------------------------------------------- set-up

void FakeFileSystem::AddFile(const std::string& path, std::string_view content, uint32_t mode) {
  // Set-up and inspection methods take mu_ but skip Enter, so they are neither recorded nor
  // failable. Missing parent folders are created first.
  std::lock_guard lock(mu_);
  std::string key = Key(path);
  MkdirAllLocked(ParentKey(Normalize(path)));
  // An existing node under the same key is reused. It keeps its first spelling and its Data, so
  // open handles see the new bytes, and a folder at that path becomes a file.
  Node& n = nodes_[key];
  if (n.path.empty()) n.path = Normalize(path);
  n.dir = false;
  n.mode = mode;
  n.modTime = NowLocked();
  if (!n.data) n.data = std::make_shared<Data>();
  n.data->bytes = std::string(content);
}

void FakeFileSystem::AddDir(const std::string& path) {
  std::lock_guard lock(mu_);
  MkdirAllLocked(Normalize(path));
}

void FakeFileSystem::MarkLink(const std::string& path) {
  std::lock_guard lock(mu_);
  // Only an existing node is marked; an unknown path is ignored.
  if (Node* n = Find(path)) n->link = true;
}

bool FakeFileSystem::Exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return IsRoot(Key(path)) || Find(path) != nullptr;
}

bool FakeFileSystem::IsDir(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (IsRoot(Key(path))) return true;
  const Node* n = Find(path);
  return n != nullptr && n->dir;
}

std::optional<std::string> FakeFileSystem::Contents(const std::string& path) const {
  std::lock_guard lock(mu_);
  const Node* n = Find(path);
  if (n == nullptr || n->dir) return std::nullopt;
  return n->data->bytes;
}

std::optional<uint32_t> FakeFileSystem::ModeOf(const std::string& path) const {
  std::lock_guard lock(mu_);
  const Node* n = Find(path);
  if (n == nullptr) return std::nullopt;
  return n->mode;
}

std::vector<std::string> FakeFileSystem::AllPaths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Returned in key order, i.e. by lower-cased normalized path, each shown with its first
  // spelling.
  for (const auto& [key, n] : nodes_) out.push_back(n.path);
  return out;
}

int FakeFileSystem::OpenHandles(const std::string& path) const {
  std::lock_guard lock(mu_);
  const Node* n = Find(path);
  return (n == nullptr || n->dir) ? 0 : n->data->openHandles;
}

std::vector<FakeFileSystem::Call> FakeFileSystem::Calls() const {
  std::vector<Call> out;
  // Each entry pairs the op with its first argument, or with "" when the call was recorded without
  // arguments.
  for (const RecordedCall& c : CallRecorder::Calls()) out.push_back({c.op, c.args.empty() ? "" : c.args.front()});
  return out;
}

int FakeFileSystem::CallCount(const std::string& op) const { return static_cast<int>(Count(op)); }

// ---------------------------------------------------------------- helpers

MaybeError FakeFileSystem::Enter(const std::string& op, const std::string& path) { return Record(op, {path}); }

TimePoint FakeFileSystem::NowLocked() {
  // Without a clock every timestamp is the same point, 24*365*50 hours after the TimePoint clock's
  // epoch, so tests that compare modification times need a clock.
  return clock_ != nullptr ? clock_->Now() : TimePoint(std::chrono::hours(24 * 365 * 50));
}

FakeFileSystem::Node* FakeFileSystem::Find(const std::string& path) {
  auto it = nodes_.find(Key(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

const FakeFileSystem::Node* FakeFileSystem::Find(const std::string& path) const {
  auto it = nodes_.find(Key(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

bool FakeFileSystem::ParentExists(const std::string& path) const {
  std::string parent = ParentKey(Key(path));
  // A root-level entry's parent is a root, which always exists. Otherwise the parent must be a
  // stored folder, and a file in that place counts as missing.
  if (IsRoot(parent)) return true;
  auto it = nodes_.find(parent);
  return it != nodes_.end() && it->second.dir;
}

Error FakeFileSystem::MissingError(std::string_view op, const std::string& path) const {
  // Example: for "c:\a\x.txt", a present folder "c:\a" gives file-not-found, and an absent one
  // gives path-not-found.
  return PathErr(op, path, ParentExists(path) ? morvath::common::syserror::kErrorFileNotFound : morvath::common::syserror::kErrorPathNotFound);
}

void FakeFileSystem::MkdirAllLocked(const std::string& path) {
  std::string key = Key(path);
  if (IsRoot(key)) return;
  // Recurses to the root first, so folders are created top-down. Nodes that already exist, files
  // included, are left as they are; new folders get 0777 and the current time.
  MkdirAllLocked(ParentKey(Normalize(path)));
  Node& n = nodes_[key];
  if (n.path.empty()) {
    n.path = Normalize(path);
    n.dir = true;
    n.mode = 0777;
    n.modTime = NowLocked();
  }
}

Result<types::FileHandle> FakeFileSystem::OpenLocked(const std::string& path, int flags, uint32_t mode,
                                                     std::string_view op) {
  std::string key = Key(path);
  Node* n = Find(path);
  // The low two bits of flags are the access mode, compared with types::kReadOnly.
  int access = flags & 0x3;
  if (n != nullptr) {
    // For an existing node the checks run in this order: create plus exclusive gives
    // already-exists, a folder gives access denied, write access on a mode without 0200 gives
    // access denied. Truncation clears the bytes only when write access was asked for.
    if ((flags & types::kCreate) && (flags & types::kExclusive)) return Fail(PathErr(op, path, morvath::common::syserror::kErrorFileExists));
    if (n->dir) return Fail(PathErr(op, path, morvath::common::syserror::kErrorAccessDenied));
    if (access != types::kReadOnly && (n->mode & 0200) == 0) return Fail(PathErr(op, path, morvath::common::syserror::kErrorAccessDenied));
    if ((flags & types::kTruncate) && access != types::kReadOnly) {
      n->data->bytes.clear();
      n->modTime = NowLocked();
    }
  } else {
    // A missing path without kCreate, or any root, fails as missing. With kCreate the parent
    // folder must exist, because nothing is created above the file.
    if (!(flags & types::kCreate) || IsRoot(key)) return Fail(MissingError(op, path));
    if (!ParentExists(path)) return Fail(PathErr(op, path, morvath::common::syserror::kErrorPathNotFound));
    Node& created = nodes_[key];
    created.path = Normalize(path);
    created.mode = mode;
    created.modTime = NowLocked();
    created.data = std::make_shared<Data>();
    n = &created;
  }
  // The handle is named by the path exactly as passed, not normalized.
  return std::make_shared<Handle>(path, key, n->data, flags);
}

Result<std::string> FakeFileSystem::ReadLocked(const std::string& path) {
  const Node* n = Find(path);
  if (n == nullptr) return Fail(MissingError("open", path));
  if (n->dir) return Fail(PathErr("open", path, morvath::common::syserror::kErrorAccessDenied));
  return n->data->bytes;
}

Status FakeFileSystem::WriteWholeLocked(const std::string& path, std::string_view bytes, uint32_t mode) {
  // Replaces the content in one step, as the real file system's atomic
  // replacement does: a failure leaves the old content.
  Node* n = Find(path);
  // Only replacing an existing file is refused while a handle is open; OpenLocked has no such
  // check.
  if (n != nullptr) {
    if (n->dir) return Fail(PathErr("open", path, morvath::common::syserror::kErrorAccessDenied));
    if ((n->mode & 0200) == 0) return Fail(PathErr("open", path, morvath::common::syserror::kErrorAccessDenied));
    // The new content is moved over the old file, which an open handle holds.
    if (n->data->openHandles > 0) return Fail(PathErr("replace", path, morvath::common::syserror::kErrorAccessDenied));
    n->data->bytes = std::string(bytes);
    n->modTime = NowLocked();
    return Ok();
  }
  if (!ParentExists(path)) return Fail(PathErr("open", path, morvath::common::syserror::kErrorPathNotFound));
  Node& created = nodes_[Key(path)];
  created.path = Normalize(path);
  created.mode = mode;
  created.modTime = NowLocked();
  created.data = std::make_shared<Data>();
  created.data->bytes = std::string(bytes);
  return Ok();
}

Result<std::shared_ptr<FakeFileSystem::Handle>> FakeFileSystem::Live(const types::FileHandle& file,
                                                                    std::string_view op) {
  // A null handle or one from another FileSystem fails the cast with "invalid argument". A closed
  // one gets an error naming the operation and its path.
  auto h = std::dynamic_pointer_cast<Handle>(file);
  if (!h) return Fail(Error("invalid argument"));
  if (h->closed_) return Fail(Error(Sprintf("%s %s: file already closed", std::string(op), h->name_)));
  return h;
}

// Yields "1", "2", and so on. Callers turn the string back into a number for TempName, and each
// call moves the retry loops on to a new name.
std::string FakeFileSystem::NextRandom() { return std::to_string(++random_); }

// ---------------------------------------------------------------- FileSystem

Status FakeFileSystem::Close(const types::FileHandle& file) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Close", file ? file->Name() : "")) return Fail(*e);
  auto h = Live(file, "close");
  if (!h) return Fail(h.error());
  (*h)->CloseData();
  return Ok();
}

Result<types::FileHandle> FakeFileSystem::Create(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Create", path)) return Fail(*e);
  return OpenLocked(path, types::kReadWrite | types::kCreate | types::kTruncate, 0666, "open");
}

Status FakeFileSystem::Delete(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Delete", path)) return Fail(*e);
  auto it = nodes_.find(Key(path));
  if (it == nodes_.end()) return Fail(MissingError("remove", path));
  if (it->second.dir) {
    // A folder counts as non-empty when the key that follows it in map order starts with its key
    // plus a backslash. Folders get no mode check.
    std::string prefix = it->first + "\\";
    auto next = std::next(it);
    if (next != nodes_.end() && next->first.starts_with(prefix)) {
      return Fail(PathErr("remove", path, morvath::common::syserror::kErrorDirNotEmpty));
    }
  } else if (it->second.data->openHandles > 0) {
    // A file with an open handle gives a sharing violation; a read-only file gives access denied.
    return Fail(PathErr("remove", path, morvath::common::syserror::kErrorSharingViolation));
  } else if ((it->second.mode & 0200) == 0) {
    return Fail(PathErr("remove", path, morvath::common::syserror::kErrorAccessDenied));
  }
  nodes_.erase(it);
  return Ok();
}

std::string FakeFileSystem::FindXmlElementText(const pugi::xml_node& element) {
  std::lock_guard lock(mu_);
  (void)Record("FindXmlElementText", {""});  // nothing here can fail
  return morvath::common::fs::FirstChildText(element);
}

std::pair<std::vector<std::string>, MaybeError> FakeFileSystem::GetFilesInPath(const std::string& root) {
  std::lock_guard lock(mu_);
  std::vector<std::string> files;
  if (auto e = Enter("GetFilesInPath", root)) return {files, *e};
  std::string rootKey = Key(root);
  const Node* n = Find(root);
  // A missing root fails as missing under "lstat". A file given as root yields a one-element list
  // holding the path as passed.
  if (n == nullptr && !IsRoot(rootKey)) return {files, MissingError("lstat", root)};
  if (n != nullptr && !n->dir) return {{root}, std::nullopt};

  // Depth first in name order: visit each folder's children sorted by name.
  std::string base = Normalize(root);
  // key finds the children in nodes_, and shown is the display path, built from Normalize(root)
  // plus the names as spelled. Direct children are the keys under prefix with no further
  // backslash.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& key,
                                                                          const std::string& shown) {
    std::vector<std::pair<std::string, const Node*>> children;
    // A drive-root key such as "c:\" already ends in a backslash and serves as the prefix; other
    // keys get one appended. The empty root matches every key without a backslash.
    std::string prefix = (IsRoot(key) && !key.empty() && key.back() == '\\') ? key : key + "\\";
    if (key.empty()) prefix = "";
    for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
      if (it->first.size() == prefix.size()) continue;
      if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
      children.emplace_back(BaseOf(it->second.path), &it->second);
    }
    // The sort is byte-wise on spelled names, so "Sub" comes before "b.txt" and its files come
    // first. Folders are walked into and only files are returned.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, child] : children) {
      std::string childShown = morvath::common::config::JoinPath({shown, name});
      if (child->dir) {
        walk(Key(child->path), childShown);
      } else {
        files.push_back(childShown);
      }
    }
  };
  walk(rootKey, base);
  return {files, std::nullopt};
}

Result<bool> FakeFileSystem::IsLink(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("IsLink", path)) return Fail(*e);
  // Roots never count as links, even without a node.
  if (IsRoot(Key(path))) return false;
  const Node* n = Find(path);
  if (n == nullptr) return Fail(MissingError("lstat", path));
  return n->link;
}

bool FakeFileSystem::IsNotExist(const Error& err) { return morvath::common::fs::IsNotExistError(err); }

Result<bool> FakeFileSystem::IsPathPresent(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("IsPathPresent", path)) {
    // A scripted not-exist error turns into false; other scripted errors are wrapped.
    if (morvath::common::fs::IsNotExistError(*e)) return false;
    return Fail(Errorf("error checking whether path exists: %w", *e));
  }
  return IsRoot(Key(path)) || Find(path) != nullptr;
}

Status FakeFileSystem::Mkdir(const std::string& path, uint32_t mode) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Mkdir", path)) return Fail(*e);
  // An existing path, or any root, gives already-exists; a missing parent gives path-not-found.
  // Unlike MkdirAll, which uses 0777, the mode is stored as given.
  if (IsRoot(Key(path)) || Find(path) != nullptr) return Fail(PathErr("mkdir", path, morvath::common::syserror::kErrorAlreadyExists));
  if (!ParentExists(path)) return Fail(PathErr("mkdir", path, morvath::common::syserror::kErrorPathNotFound));
  Node& n = nodes_[Key(path)];
  n.path = Normalize(path);
  n.dir = true;
  n.mode = mode;
  n.modTime = NowLocked();
  return Ok();
}

Status FakeFileSystem::MkdirAll(const std::string& path, uint32_t mode) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("MkdirAll", path)) return Fail(*e);
  // A file anywhere on the way blocks it.
  for (std::string key = Key(path); !IsRoot(key); key = ParentKey(key)) {
    auto it = nodes_.find(key);
    if (it != nodes_.end() && !it->second.dir) return Fail(PathErr("mkdir", it->second.path, morvath::common::syserror::kErrorDirectory));
  }
  (void)mode;
  MkdirAllLocked(path);
  return Ok();
}

std::string FakeFileSystem::Name(const types::FileHandle& file) { return file ? file->Name() : ""; }

Result<types::FileHandle> FakeFileSystem::OpenFile(const std::string& path, int flags, uint32_t mode) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("OpenFile", path)) return Fail(*e);
  return OpenLocked(path, flags, mode, "open");
}

Result<std::vector<std::string>> FakeFileSystem::ReadDir(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("ReadDir", path)) return Fail(*e);
  std::string key = Key(path);
  const Node* n = Find(path);
  if (n == nullptr && !IsRoot(key)) return Fail(MissingError("open", path));
  if (n != nullptr && !n->dir) return Fail(PathErr("open", path, morvath::common::syserror::kErrorDirectory));
  // Same prefix rule as GetFilesInPath. Files and folders are both listed, direct children only,
  // sorted byte-wise by spelled name.
  std::string prefix = key.empty() ? "" : (key.back() == '\\' ? key : key + "\\");
  std::vector<std::string> names;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.size() == prefix.size() || it->first.find('\\', prefix.size()) != std::string::npos) continue;
    names.push_back(BaseOf(it->second.path));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> FakeFileSystem::ReadFile(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("ReadFile", path)) return Fail(*e);
  return ReadLocked(path);
}

Result<std::string> FakeFileSystem::ReadFileToUTF8(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("ReadFileToUTF8", path)) return Fail(*e);
  auto bytes = ReadLocked(path);
  // Read errors are returned unchanged; only readable bytes reach DecodeToUtf8.
  if (!bytes) return bytes;
  return morvath::common::fs::DecodeToUtf8(*bytes);
}

Status FakeFileSystem::ReadXmlFromFile(pugi::xml_document& doc, const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("ReadXmlFromFile", path)) return Fail(*e);
  auto bytes = ReadLocked(path);
  if (!bytes) return Fail(bytes.error());
  // Parse errors come from ParseXml, which is given the path.
  return morvath::common::fs::ParseXml(doc, *bytes, path);
}

Status FakeFileSystem::RemoveAll(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("RemoveAll", path)) return Fail(*e);
  std::string key = Key(path);
  // The first pass refuses, removing nothing, if any file at or under the path has an open handle.
  // The second pass erases that key and every key under prefix, and a missing path succeeds with
  // nothing removed.
  std::string prefix = key + "\\";
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if ((it->first == key || it->first.starts_with(prefix)) && !it->second.dir &&
        it->second.data->openHandles > 0) {
      return Fail(PathErr("remove", it->second.path, morvath::common::syserror::kErrorSharingViolation));
    }
  }
  std::erase_if(nodes_, [&](const auto& kv) { return kv.first == key || kv.first.starts_with(prefix); });
  return Ok();
}

Result<int64_t> FakeFileSystem::Size(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Size", path)) return Fail(*e);
  const Node* n = Find(path);
  // The missing-path error uses the operation name "GetFileAttributesEx".
  if (n == nullptr) return Fail(MissingError("GetFileAttributesEx", path));
  return n->dir ? int64_t{0} : static_cast<int64_t>(n->data->bytes.size());
}

Result<types::FileInfo> FakeFileSystem::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Stat", path)) return Fail(*e);
  const Node* n = Find(path);
  if (n == nullptr) {
    // A root with no node reports its normalized path as name, size 0, mode 0777 and the current
    // time.
    if (IsRoot(Key(path))) return types::FileInfo{Normalize(path), 0, 0777, NowLocked(), true};
    return Fail(MissingError("CreateFile", path));
  }
  types::FileInfo info;
  // Name comes from the path as passed, and Mode goes through WindowsMode, so a file stored as
  // 0644 reports 0666.
  info.Name = morvath::common::config::BaseName(path);
  info.Size = n->dir ? 0 : static_cast<int64_t>(n->data->bytes.size());
  info.Mode = WindowsMode(n->mode, n->dir);
  info.ModTime = n->modTime;
  info.IsDir = n->dir;
  return info;
}

Status FakeFileSystem::Sync(const types::FileHandle& file) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Sync", file ? file->Name() : "")) return Fail(*e);
  auto h = Live(file, "sync");
  // Only checks that the handle is live; the bytes are already in Data.
  if (!h) return Fail(h.error());
  return Ok();
}

Result<std::string> FakeFileSystem::TempDir(const std::string& folder, const std::string& prefix) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("TempDir", folder)) return Fail(*e);
  // A prefix that is empty or only whitespace is refused.
  if (prefix.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return Fail(Error("prefix for temp directory can't be empty"));
  }
  // An empty folder means the LocalTempDir from the configured Paths.
  std::string dir = folder.empty() ? morvath::common::config::Paths().LocalTempDir : folder;
  for (std::string key = Key(dir); !IsRoot(key); key = ParentKey(key)) {
    auto it = nodes_.find(key);
    if (it != nodes_.end() && !it->second.dir) return Fail(PathErr("mkdir", it->second.path, morvath::common::syserror::kErrorDirectory));
  }
  MkdirAllLocked(dir);
  // Tries names built from successive counter values until one is free. The new folder is created
  // with mode 0700 and stored under the joined path spelling, which is also returned.
  for (;;) {
    auto name = morvath::common::fs::TempName("mkdirtemp", prefix, static_cast<uint32_t>(std::stoul(NextRandom())));
    if (!name) return Fail(name.error());
    std::string path = morvath::common::config::JoinPath({dir, *name});
    if (Find(path) != nullptr) continue;
    Node& n = nodes_[Key(path)];
    n.path = path;
    n.dir = true;
    n.mode = 0700;
    n.modTime = NowLocked();
    return path;
  }
}

Result<types::FileHandle> FakeFileSystem::TempFile(const std::string& pattern) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("TempFile", pattern)) return Fail(*e);
  std::string dir = morvath::common::config::Paths().LocalTempDir;
  MkdirAllLocked(dir);
  for (;;) {
    auto name = morvath::common::fs::TempName("createtemp", pattern, static_cast<uint32_t>(std::stoul(NextRandom())));
    if (!name) return Fail(name.error());
    std::string path = morvath::common::config::JoinPath({dir, *name});
    if (Find(path) != nullptr) continue;
    // Names already taken were skipped above, and kExclusive makes any remaining clash fail. The
    // file is opened read-write with mode 0600.
    return OpenLocked(path, types::kReadWrite | types::kCreate | types::kExclusive, 0600, "open");
  }
}

Status FakeFileSystem::Truncate(const std::string& path, int64_t size) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Truncate", path)) return Fail(*e);
  if (size < 0) return Fail(PathErr("truncate", path, morvath::common::syserror::kErrorNegativeSeek));
  Node* n = Find(path);
  if (n == nullptr) return Fail(MissingError("truncate", path));
  if (n->dir || (n->mode & 0200) == 0) return Fail(PathErr("truncate", path, morvath::common::syserror::kErrorAccessDenied));
  // Growing pads with NULs, e.g. "abc" truncated to 5 becomes "abc\0\0".
  n->data->bytes.resize(static_cast<size_t>(size), '\0');
  n->modTime = NowLocked();
  return Ok();
}

Result<size_t> FakeFileSystem::WriteAt(const types::FileHandle& file, std::string_view bytes, int64_t offset) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("WriteAt", file ? file->Name() : "")) return Fail(*e);
  auto h = Live(file, "write");
  if (!h) return Fail(h.error());
  // The checks run in this order: append handle, negative offset, read-only access.
  if ((*h)->flags_ & types::kAppend) return Fail(Error("os: invalid use of WriteAt on file opened with O_APPEND"));
  if (offset < 0) return Fail(Error(Sprintf("writeat %s: negative offset", (*h)->name_)));
  if (((*h)->flags_ & 0x3) == types::kReadOnly) return Fail(PathErr("write", (*h)->name_, morvath::common::syserror::kErrorAccessDenied));
  std::string& data = (*h)->data_->bytes;
  auto off = static_cast<size_t>(offset);
  // Writing past the end pads with NULs, e.g. "ab" with "xy" at offset 4 becomes "ab\0\0xy". pos_
  // does not move.
  if (data.size() < off + bytes.size()) data.resize(off + bytes.size(), '\0');
  data.replace(off, bytes.size(), bytes);
  // The node is found again through the handle's name to update modTime. If it was removed, the
  // bytes in Data still change.
  if (Node* n = Find((*h)->name_)) n->modTime = NowLocked();
  return bytes.size();
}

Status FakeFileSystem::WriteFile(const std::string& path, std::string_view bytes, uint32_t mode) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("WriteFile", path)) return Fail(*e);
  return WriteWholeLocked(path, bytes, mode);
}

Result<size_t> FakeFileSystem::WriteString(const types::FileHandle& file, std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("WriteString", file ? file->Name() : "")) return Fail(*e);
  auto h = Live(file, "write");
  if (!h) return Fail(h.error());
  if (((*h)->flags_ & 0x3) == types::kReadOnly) return Fail(PathErr("write", (*h)->name_, morvath::common::syserror::kErrorAccessDenied));
  std::string& data = (*h)->data_->bytes;
  // With kAppend every write starts at the current end, whatever pos_ held. pos_ then advances by
  // the text's size.
  if ((*h)->flags_ & types::kAppend) (*h)->pos_ = static_cast<int64_t>(data.size());
  auto off = static_cast<size_t>((*h)->pos_);
  if (data.size() < off + text.size()) data.resize(off + text.size(), '\0');
  data.replace(off, text.size(), text);
  (*h)->pos_ += static_cast<int64_t>(text.size());
  if (Node* n = Find((*h)->name_)) n->modTime = NowLocked();
  return text.size();
}

Status FakeFileSystem::WriteToFile(const std::string& path, const std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("WriteToFile", path)) return Fail(*e);
  // Opens without kCreate or kTruncate, so a missing file fails as missing.
  auto opened = OpenLocked(path, types::kReadWrite, 0600, "open");
  if (!opened) return Fail(opened.error());
  auto h = std::static_pointer_cast<Handle>(*opened);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines are joined with '\n', with no trailing newline, and written from offset 0.
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  std::string& data = h->data_->bytes;
  if (data.size() < joined.size()) data.resize(joined.size());
  data.replace(0, joined.size(), joined);
  h->CloseData();
  return Ok();
}

Status FakeFileSystem::WriteXmlToFile(const pugi::xml_document& doc, const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("WriteXmlToFile", path)) return Fail(*e);
  // Goes through WriteWholeLocked, so the replacement rules apply and new files get 0666.
  return WriteWholeLocked(path, morvath::common::fs::SerializeXml(doc), 0666);
}

namespace {

// Serves a fixed snapshot of one file's bytes to the zip writer. Reads continue from pos_ and
// return 0 at the end.
class MemInput : public morvath::common::fs::zip::Input {
 public:
  MemInput(morvath::common::fs::zip::InputInfo info, std::shared_ptr<const std::string> data) : info_(info), data_(std::move(data)) {}
  Result<morvath::common::fs::zip::InputInfo> Info() override { return info_; }
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, data_->size() - pos_);
    std::copy_n(data_->data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  Status Close() override { return Ok(); }

 private:
  morvath::common::fs::zip::InputInfo info_;
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Random-access writes into a shared string; a write past the end grows the string first.
class MemOutput : public morvath::common::fs::zip::Output {
 public:
  explicit MemOutput(std::shared_ptr<std::string> data) : data_(std::move(data)) {}
  Status WriteAt(uint64_t offset, std::string_view bytes) override {
    auto off = static_cast<size_t>(offset);
    if (data_->size() < off + bytes.size()) data_->resize(off + bytes.size());
    data_->replace(off, bytes.size(), bytes);
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<std::string> data_;
};

}  // namespace

Status FakeFileSystem::ZipFiles(const std::string& archivePath, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("ZipFiles", archivePath)) return Fail(*e);
  // The archive is created or truncated first, so it exists even if a source file later fails.
  auto archive = OpenLocked(archivePath, types::kReadWrite | types::kCreate | types::kTruncate, 0666, "open");
  if (!archive) return Fail(archive.error());
  auto handle = std::static_pointer_cast<Handle>(*archive);
  auto bytes = std::make_shared<std::string>();
  MemOutput out(bytes);
  // Each source's bytes are copied when it is opened, and its mode is reported through
  // WindowsMode.
  auto opener = [this](const std::string& path) -> Result<std::unique_ptr<morvath::common::fs::zip::Input>> {
    const Node* n = Find(path);
    if (n == nullptr) return Fail(MissingError("open", path));
    if (n->dir) return Fail(PathErr("open", path, morvath::common::syserror::kErrorAccessDenied));
    auto snapshot = std::make_shared<const std::string>(n->data->bytes);
    morvath::common::fs::zip::InputInfo info{static_cast<int64_t>(snapshot->size()), n->modTime, WindowsMode(n->mode, false)};
    return std::make_unique<MemInput>(info, snapshot);
  };
  MaybeError err = morvath::common::fs::zip::WriteArchive(out, paths, opener);
  // Whatever WriteArchive produced is stored even when it failed. The handle is then closed, and
  // only after that is the error returned.
  handle->data_->bytes = *bytes;
  handle->CloseData();
  if (err) return Fail(*err);
  return Ok();
}

}  // namespace morvath::testing
