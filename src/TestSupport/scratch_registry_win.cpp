/*
 * Manages throw-away registry keys for tests. Create first removes same-prefix keys whose owning
 * process is gone, then makes a key named from the prefix, this process's id and start time, and a
 * counter. Because the pid is paired with the start time, a later process that reuses the pid is
 * not taken for the owner. DeleteRegistryTree removes a tree and, when access is refused, resets
 * the DACLs and retries level by level. A ScratchRegistryKey deletes its tree on destruction
 * unless it was moved from.
 */
#include "TestSupport/scratch_registry_win.h"

#include <atomic>
#include <vector>

#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/registry/registry.h"

namespace morvath::testing {
namespace {

using UniqueKey = morvath::common::win::UniqueHkey;

Error Failed(const std::string& what, LSTATUS rc) {
  return morvath::common::syserror::SyscallError(what, morvath::common::syserror::FromCode(static_cast<uint32_t>(rc)));
}

// Returns the creation time as one 64-bit FILETIME count, or 0 when it cannot be read.
uint64_t ProcessStart(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string OwnTag() {
  return std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(ProcessStart(::GetCurrentProcess()));
}

// Whether the process that made a key named <prefix>-<pid>-<start>-<n> still runs.
bool OwnerAlive(const std::string& rest) {
  // rest is "<pid>-<start>-<n>". For "1234-5678-0", dash1 is 4 and dash2 is 9, which gives pid
  // 1234 and start 5678. A name with fewer than two dashes counts as having a dead owner.
  const size_t dash1 = rest.find('-');
  const size_t dash2 = dash1 == std::string::npos ? dash1 : rest.find('-', dash1 + 1);
  if (dash2 == std::string::npos) return false;
  try {
    // stoul and stoull throw on non-numeric or out-of-range text, and the catch treats such a name
    // as dead.
    const DWORD pid = static_cast<DWORD>(std::stoul(rest.substr(0, dash1)));
    const uint64_t start = std::stoull(rest.substr(dash1 + 1, dash2 - dash1 - 1));
    // A process that cannot be opened counts as dead, so its key is removed.
    morvath::common::win::UniqueHandle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!p) return false;
    DWORD code = 0;
    // A process that has exited but is still held open somewhere counts as dead.
    if (::GetExitCodeProcess(p.get(), &code) && code != STILL_ACTIVE) return false;
    return ProcessStart(p.get()) == start;
  } catch (...) {
    return false;
  }
}

void RemoveStale(HKEY hive, const std::string& parent, const std::string& prefix) {
  UniqueKey key;
  if (::RegOpenKeyExW(hive, morvath::common::win::Wide(parent).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, key.put()) != ERROR_SUCCESS) return;
  std::vector<std::string> stale;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // len is reset on each pass because the call overwrites it with the length of the name it
    // returned.
    DWORD len = 256;
    if (::RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::string n = morvath::common::win::Narrow(std::wstring_view(name, len));
    if (n.size() > prefix.size() + 1 && n.compare(0, prefix.size() + 1, prefix + "-") == 0 &&
        !OwnerAlive(n.substr(prefix.size() + 1)))
      stale.push_back(n);
  }
  // Names are collected first and the handle is closed before any deletion, so deleting does not
  // shift the indexes being enumerated.
  key.reset();
  // Best effort: a key that stays is tried again by the next run.
  for (const auto& n : stale) (void)DeleteRegistryTree(hive, parent + "\\" + n);
}

// Opens the key with WRITE_DAC only. A null dacl grants everyone full access; an empty one grants
// nobody any.
Status SetDacl(HKEY hive, const std::string& path, PACL dacl) {
  UniqueKey key;
  LSTATUS rc = ::RegOpenKeyExW(hive, morvath::common::win::Wide(path).c_str(), 0, WRITE_DAC, key.put());
  if (rc != ERROR_SUCCESS) return Fail(Failed("open " + path, rc));
  SECURITY_DESCRIPTOR sd;
  ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
  rc = ::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, &sd);
  if (rc != ERROR_SUCCESS) return Fail(Failed("set security of " + path, rc));
  return Ok();
}

}  // namespace

Status DenyRegistryKey(HKEY hive, const std::string& path) {
  // An ACL with no entries, so the key's DACL admits nobody.
  ACL acl;
  ::InitializeAcl(&acl, sizeof acl, ACL_REVISION);
  return SetDacl(hive, path, &acl);
}

Status DeleteRegistryTree(HKEY hive, const std::string& path) {
  LSTATUS rc = ::RegDeleteTreeW(hive, morvath::common::win::Wide(path).c_str());
  // Fast path: RegDeleteTreeW empties the key and RegDeleteKeyW removes the key itself. A key that
  // is already missing counts as deleted.
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
    rc = ::RegDeleteKeyW(hive, morvath::common::win::Wide(path).c_str());
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return Ok();
  }
  // Something below refuses us: open every part up again (null DACL), then
  // retry. The retry's last deletion below reports what still refuses.
  (void)SetDacl(hive, path, nullptr);
  UniqueKey key;
  if (::RegOpenKeyExW(hive, morvath::common::win::Wide(path).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, key.put()) == ERROR_SUCCESS) {
    std::vector<std::string> children;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD len = 256;
      if (::RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      children.push_back(morvath::common::win::Narrow(std::wstring_view(name, len)));
    }
    key.reset();
    // Recursing into each child resets the DACLs of refused levels deeper down as well.
    for (const auto& c : children) (void)DeleteRegistryTree(hive, path + "\\" + c);  // reported below
  }
  ::RegDeleteTreeW(hive, morvath::common::win::Wide(path).c_str());
  rc = ::RegDeleteKeyW(hive, morvath::common::win::Wide(path).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(Failed("delete " + path, rc));
  return Ok();
}

Result<ScratchRegistryKey> ScratchRegistryKey::Create(HKEY hive, const std::string& parent,
                                                      const std::string& prefix) {
  RemoveStale(hive, parent, prefix);
  // Shared by all keys of this process, so several scratch keys in one run get distinct names
  // ending -0, -1 and so on.
  static std::atomic<int> counter{0};
  const std::string name = prefix + "-" + OwnTag() + "-" + std::to_string(counter++);
  const std::string path = parent + "\\" + name;
  UniqueKey key;
  DWORD disposition = 0;
  // A non-volatile key outlives a crashed run, which is why a later Create clears stale keys with
  // RemoveStale.
  const LSTATUS rc = ::RegCreateKeyExW(hive, morvath::common::win::Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, key.put(), &disposition);
  if (rc != ERROR_SUCCESS) return Fail(Failed("create " + path, rc));
  return ScratchRegistryKey(hive, path, name);
}

ScratchRegistryKey::ScratchRegistryKey(HKEY hive, std::string path, std::string name)
    : hive_(hive), path_(std::move(path)), name_(std::move(name)) {}

ScratchRegistryKey::ScratchRegistryKey(ScratchRegistryKey&& o) noexcept
    : hive_(o.hive_), path_(std::move(o.path_)), name_(std::move(o.name_)) {
  // An empty path stops the moved-from object's destructor from deleting the key the new object
  // now owns.
  o.path_.clear();
}

ScratchRegistryKey::~ScratchRegistryKey() {
  // A destructor cannot report; the next run's RemoveStale takes what stays.
  if (!path_.empty()) (void)DeleteRegistryTree(hive_, path_);
}

}  // namespace morvath::testing
