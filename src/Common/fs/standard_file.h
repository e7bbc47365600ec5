// The production file system: the operating system's file functions with
// UTF-16 file names. It keeps no state; every operation may run from any
// thread.
#pragma once

#include "Types/filesystem.h"

namespace morvath::common::fs {

class StandardFile final : public types::FileSystem {
 public:
  Status Close(const types::FileHandle& file) override;
  Result<types::FileHandle> Create(const std::string& path) override;
  Status Delete(const std::string& path) override;
  std::string FindXmlElementText(const pugi::xml_node& element) override;
  // Links (symbolic links, junctions, mount points) are neither followed nor
  // listed, the root included (WalkFiles).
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
  // Replaces the file atomically: the bytes go to a new file in the same
  // folder, under a short name of its own, which is flushed and then moved
  // over the old one with write-through, so a failure or a power cut leaves
  // the old content or the new, never a torn file. The new file keeps what
  // the old one carried: its attributes (hidden, system, ...), creation time,
  // named streams, access list, owner and group. A link at the path is itself
  // replaced; a folder or a read-only file there is refused, as Windows
  // refuses to write it.
  Status WriteFile(const std::string& path, std::string_view bytes, uint32_t mode) override;
  // Written the same way, keeping nothing of the file it replaces.
  Status WriteOwnFile(const std::string& path, std::string_view bytes) override;
  Result<size_t> WriteString(const types::FileHandle& file, std::string_view text) override;
  Status WriteToFile(const std::string& path, const std::vector<std::string>& lines) override;
  // Written the same way as WriteFile.
  Status WriteXmlToFile(const pugi::xml_document& doc, const std::string& path) override;
  Status ZipFiles(const std::string& archivePath, const std::vector<std::string>& paths) override;
};

}  // namespace morvath::common::fs
