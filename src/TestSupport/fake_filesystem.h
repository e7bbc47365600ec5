// An in-memory file system for tests. Paths compare without regard to case and
// to the kind of slash, as on Windows; a file can only be created in a folder
// that exists (drive roots and the empty relative root always do). Errors look
// like the real ones ("open C:\x: The system cannot find the file specified.",
// with the Windows code kept), so code under test can tell not-found apart.
//
// Every operation is recorded, and any operation can be told to fail through
// CallRecorder, by the interface's operation names ("OpenFile", "WriteString",
// "Close", ...) and, for FailOperationOn, paths as the fake compares them:
//   fs.FailNext("OpenFile", err);                   // the next OpenFile call only
//   fs.FailOperationOn("WriteString", path, err);   // every call on that path until cleared
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Types/clock.h"
#include "TestSupport/call_recorder.h"
#include "Types/filesystem.h"

namespace morvath::testing {

class FakeFileSystem : public types::FileSystem, private CallRecorder {
 public:
  struct Call {
    std::string Op;
    std::string Path;  // the path or the open file's name; empty when none
  };

  // clock (optional, not owned) stamps modification times; without one every
  // time is a fixed instant.
  explicit FakeFileSystem(Clock* clock = nullptr);
  ~FakeFileSystem() override;

  // --- Set-up and inspection (not recorded, never failed) ---
  // Adds or replaces a file, creating its parent folders.
  void AddFile(const std::string& path, std::string_view content, uint32_t mode = 0666);
  // Adds a folder and its parents.
  void AddDir(const std::string& path);
  // Marks an existing file or folder as a symbolic link or junction: it
  // still behaves as what it is, and IsLink reports it.
  void MarkLink(const std::string& path);
  bool Exists(const std::string& path) const;
  bool IsDir(const std::string& path) const;
  // A file's content; nullopt for a missing path or a folder.
  std::optional<std::string> Contents(const std::string& path) const;
  std::optional<uint32_t> ModeOf(const std::string& path) const;
  // Every path held (files and folders), as first spelled, in key order.
  std::vector<std::string> AllPaths() const;
  // Handles still open on a path.
  int OpenHandles(const std::string& path) const;

  using CallRecorder::ClearFailures;
  using CallRecorder::FailNext;
  using CallRecorder::FailOperation;
  using CallRecorder::FailOperationOn;

  std::vector<Call> Calls() const;
  int CallCount(const std::string& op) const;
  using CallRecorder::ClearCalls;

  // --- types::FileSystem ---
  Status Close(const types::FileHandle& file) override;
  Result<types::FileHandle> Create(const std::string& path) override;
  Status Delete(const std::string& path) override;
  std::string FindXmlElementText(const pugi::xml_node& element) override;
  std::pair<std::vector<std::string>, MaybeError> GetFilesInPath(const std::string& root) override;
  Result<bool> IsLink(const std::string& path) override;
  bool IsNotExist(const Error& err) override;
  Result<bool> IsPathPresent(const std::string& path) override;
  Status Mkdir(const std::string& path, uint32_t mode) override;
  Status MkdirAll(const std::string& path, uint32_t mode) override;
  std::string Name(const types::FileHandle& file) override;
  Result<types::FileHandle> OpenFile(const std::string& path, int flags, uint32_t mode) override;
  Result<std::vector<std::string>> ReadDir(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<std::string> ReadFileToUTF8(const std::string& path) override;
  Status ReadXmlFromFile(pugi::xml_document& doc, const std::string& path) override;
  Status RemoveAll(const std::string& path) override;
  Result<int64_t> Size(const std::string& path) override;
  Result<types::FileInfo> Stat(const std::string& path) override;
  Status Sync(const types::FileHandle& file) override;
  Result<std::string> TempDir(const std::string& folder, const std::string& prefix) override;
  Result<types::FileHandle> TempFile(const std::string& pattern) override;
  Status Truncate(const std::string& path, int64_t size) override;
  Result<size_t> WriteAt(const types::FileHandle& file, std::string_view bytes, int64_t offset) override;
  Status WriteFile(const std::string& path, std::string_view bytes, uint32_t mode) override;
  Result<size_t> WriteString(const types::FileHandle& file, std::string_view text) override;
  Status WriteToFile(const std::string& path, const std::vector<std::string>& lines) override;
  Status WriteXmlToFile(const pugi::xml_document& doc, const std::string& path) override;
  // Writes a real ZIP archive (entry names as StandardFile gives them).
  Status ZipFiles(const std::string& archivePath, const std::vector<std::string>& paths) override;

 private:
  struct Data;
  struct Node;
  class Handle;

  // All below run with mu_ held.
  MaybeError Enter(const std::string& op, const std::string& path);
  TimePoint NowLocked();
  Node* Find(const std::string& path);
  const Node* Find(const std::string& path) const;
  bool ParentExists(const std::string& path) const;
  Error MissingError(std::string_view op, const std::string& path) const;
  void MkdirAllLocked(const std::string& path);
  Result<types::FileHandle> OpenLocked(const std::string& path, int flags, uint32_t mode, std::string_view op);
  Result<std::string> ReadLocked(const std::string& path);
  Status WriteWholeLocked(const std::string& path, std::string_view bytes, uint32_t mode);
  Result<std::shared_ptr<Handle>> Live(const types::FileHandle& file, std::string_view op);
  std::string NextRandom();

  mutable std::mutex mu_;
  Clock* clock_;
  std::map<std::string, Node> nodes_;  // by case-folded, normalised path
  uint64_t random_ = 0;
};

}  // namespace morvath::testing
