/*
 * Loads system libraries by full path from the configured system folder and keeps each one in a
 * process-wide table. Load checks the name, then the folder, then either finds the library in the
 * table or loads and stores it, all under the table's mutex. A later Load of the same name in any
 * letter case therefore returns the stored module and path. Address resolves one export through
 * the handle Load gave.
 */
#include "Common/win/system_library_win.h"

#include <map>
#include <memory>
#include <mutex>

#include "Common/config/paths.h"
#include "Common/syserror/syserror_win.h"
#include "Common/text/ascii.h"
#include "Common/win/unique_any_win.h"
#include "Types/format.h"

namespace morvath::common::win {

namespace {

struct Loaded {
  std::string path;
  UniqueModule module;
};

// Keyed by the full path without regard to case. Never destroyed: a function
// bound from a library may still be called while the process ends.
struct Table {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Loaded>, std::less<>> libraries;
};
Table& Libraries() {
  static Table* table = new Table;
  return *table;
}

bool IsBareFileName(std::string_view name) {
  // The set includes NUL, hence the explicit length 4, so a name that a wide C string would cut
  // short is refused.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("\\/:\0", 4)) == name.npos;
}

// "C:\..." only: a folder relative to the working folder is no system folder.
bool IsDriveRooted(std::string_view path) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  // Lowering the letter lets both "c:\" and "C:\" count as drive-rooted.
  const char drive = morvath::common::text::LowerAscii(path[0]);
  return drive >= 'a' && drive <= 'z';
}

}  // namespace

Result<SystemLibrary> SystemLibrary::Load(std::string_view fileName) {
  if (!IsBareFileName(fileName))
    return Fail(Errorf("failed to load system library %q: not a file name", fileName).SetCode(ERROR_INVALID_NAME));
  const std::string& folder = morvath::common::config::Paths().System32Dir;
  if (!IsDriveRooted(folder))
    return Fail(Errorf("failed to load system library %s: the system folder %q is not a full path", fileName, folder)
                    .SetCode(ERROR_PATH_NOT_FOUND));
  std::string path = morvath::common::config::JoinPath({folder, fileName});

  Table& table = Libraries();
  // The key is lowered after the join, so "VERSION.dll" and "version.dll" share one entry.
  const std::string key = morvath::common::text::ToLowerAscii(path);
  // The lock covers both the lookup and the load, so two threads asking for the same library load
  // it only once.
  std::lock_guard lock(table.mu);
  if (auto it = table.libraries.find(key); it != table.libraries.end())
    return SystemLibrary(it->second->module.get(), &it->second->path);
  UniqueModule module(::LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) return Fail(Errorf("failed to load system library %s: %w", path, morvath::common::syserror::LastError()));
  // An entry is created only after a successful load, so a failed load leaves no empty slot in the
  // table.
  auto& loaded = table.libraries[key];
  loaded = std::make_unique<Loaded>(Loaded{std::move(path), std::move(module)});
  return SystemLibrary(loaded->module.get(), &loaded->path);
}

Result<void*> SystemLibrary::Address(const char* name) const {
  // module_ and path_ point into the table entry, which is never destroyed.
  FARPROC p = ::GetProcAddress(module_, name);
  if (p == nullptr)
    return Fail(Errorf("failed to find function %s in %s: %w", name, *path_, morvath::common::syserror::LastError()));
  return reinterpret_cast<void*>(p);
}

}  // namespace morvath::common::win
