// The one interface through which components touch files, folders, temporary
// files, ZIP archives and XML documents. Production: morvath::common::fs::StandardFile (Win32,
// UTF-16 file names); tests: the in-memory fake in TestSupport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Types/clock.h"
#include "Types/error.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace morvath::types {

// An open file. The component that opens one closes it (FileSystem::Close);
// an implementation closes a file still open when its last reference goes.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  virtual const std::string& Name() const = 0;
};
using FileHandle = std::shared_ptr<OpenFile>;

// Open flags: exactly one access mode, plus modifiers.
enum OpenFlags : int {
  kReadOnly = 0x0,
  kWriteOnly = 0x1,
  kReadWrite = 0x2,
  kAppend = 0x8,
  kCreate = 0x40,
  kExclusive = 0x80,
  kTruncate = 0x200,
  // While this handle is open nobody else may open the file for writing or
  // delete it: what was checked stays what is used.
  kDenyWrite = 0x1000,
};

struct FileInfo {
  std::string Name;  // last element of the path
  int64_t Size = 0;
  uint32_t Mode = 0;
  TimePoint ModTime{};
  bool IsDir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Status Close(const FileHandle& file) = 0;
  virtual Result<FileHandle> Create(const std::string& path) = 0;
  virtual Status Delete(const std::string& path) = 0;
  virtual std::string FindXmlElementText(const pugi::xml_node& element) = 0;
  // Every non-folder entry under root, depth first in name order; on failure
  // the paths collected so far come with the error. Links (junctions and
  // symbolic links) under root are neither entered nor listed.
  virtual std::pair<std::vector<std::string>, MaybeError> GetFilesInPath(const std::string& root) = 0;
  // True when the path itself, not what it leads to, is a symbolic link or a
  // junction (a reparse point that names another place; one whose kind
  // cannot be read counts as such). An error when the path cannot be examined.
  virtual Result<bool> IsLink(const std::string& path) = 0;
  virtual bool IsNotExist(const Error& err) = 0;
  virtual Result<bool> IsPathPresent(const std::string& path) = 0;
  virtual Status Mkdir(const std::string& path, uint32_t mode) = 0;
  virtual Status MkdirAll(const std::string& path, uint32_t mode) = 0;
  virtual std::string Name(const FileHandle& file) = 0;
  virtual Result<FileHandle> OpenFile(const std::string& path, int flags, uint32_t mode) = 0;
  virtual Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Result<std::string> ReadFileToUTF8(const std::string& path) = 0;
  virtual Status ReadXmlFromFile(pugi::xml_document& doc, const std::string& path) = 0;
  // Removes the path and everything under it; a link under it (junction or
  // symbolic link) is removed itself, never what it points to.
  virtual Status RemoveAll(const std::string& path) = 0;
  virtual Result<int64_t> Size(const std::string& path) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Status Sync(const FileHandle& file) = 0;
  virtual Result<std::string> TempDir(const std::string& folder, const std::string& prefix) = 0;
  virtual Result<FileHandle> TempFile(const std::string& pattern) = 0;
  virtual Status Truncate(const std::string& path, int64_t size) = 0;
  virtual Result<size_t> WriteAt(const FileHandle& file, std::string_view bytes, int64_t offset) = 0;
  virtual Status WriteFile(const std::string& path, std::string_view bytes, uint32_t mode) = 0;
  // Replaces a file that only this program writes (its own records) as
  // WriteFile does, but carries nothing over from the file it replaces: the
  // new one has what its folder gives a new file. Such a file never had
  // anything else, and reading it back at every write is what makes
  // WriteFile cost more than its bytes.
  virtual Status WriteOwnFile(const std::string& path, std::string_view bytes) { return WriteFile(path, bytes, 0666); }
  virtual Result<size_t> WriteString(const FileHandle& file, std::string_view text) = 0;
  virtual Status WriteToFile(const std::string& path, const std::vector<std::string>& lines) = 0;
  virtual Status WriteXmlToFile(const pugi::xml_document& doc, const std::string& path) = 0;
  virtual Status ZipFiles(const std::string& archivePath, const std::vector<std::string>& paths) = 0;
};

}  // namespace morvath::types
