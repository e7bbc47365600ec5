/*
 * Forwards each local-machine registry call to an inner provider after rewriting its key path with
 * Under. Callers keep their fixed system paths, while the real reads and writes land below root_.
 * The current-user and users reads return an error without reaching the inner provider. No state
 * is kept beyond the inner provider and the root set at construction.
 */
#include "TestSupport/prefixed_registry.h"

namespace morvath::testing {

namespace {

// The one error that both other-hive reads return; their key and name are never looked at.
Error OtherHive() { return Error("the test registry holds local-machine keys only"); }

}  // namespace

PrefixedRegistry::PrefixedRegistry(std::shared_ptr<morvath::sys::registry::Provider> inner, std::string root)
    : inner_(std::move(inner)), root_(std::move(root)) {}

// An empty key maps to the root itself. With root "R", "" gives "R" and "System\X" gives
// "R\System\X".
std::string PrefixedRegistry::Under(const std::string& key) const { return key.empty() ? root_ : root_ + "\\" + key; }

Status PrefixedRegistry::CreateSubKey(const std::string& parent, const std::string& name) {
  // Only the parent is rewritten; the new key's name is a single level below it and passes
  // unchanged.
  return inner_->CreateSubKey(Under(parent), name);
}

Status PrefixedRegistry::DeleteLocalMachineSubKey(const std::string& key, const std::string& name) {
  return inner_->DeleteLocalMachineSubKey(Under(key), name);
}

// Refused rather than forwarded, so a test can never read the machine's own user keys through this
// provider.
Result<morvath::sys::registry::StringValue> PrefixedRegistry::GetCurrentUserStringValue(const std::string&, const std::string&) {
  return Fail(OtherHive());
}

Result<morvath::sys::registry::IntegerValue> PrefixedRegistry::GetLocalMachineIntegerValue(const std::string& key,
                                                                             const std::string& name) {
  return inner_->GetLocalMachineIntegerValue(Under(key), name);
}

Result<morvath::sys::registry::StringValue> PrefixedRegistry::GetLocalMachineStringValue(const std::string& key,
                                                                           const std::string& name) {
  return inner_->GetLocalMachineStringValue(Under(key), name);
}

Result<std::vector<std::string>> PrefixedRegistry::GetLocalMachineSubKeyNames(const std::string& key) {
  return inner_->GetLocalMachineSubKeyNames(Under(key));
}

Result<morvath::sys::registry::StringValue> PrefixedRegistry::GetUsersStringValue(const std::string&, const std::string&) {
  return Fail(OtherHive());
}

bool PrefixedRegistry::LocalMachineKeyExists(const std::string& key) {
  return inner_->LocalMachineKeyExists(Under(key));
}

Result<std::vector<std::string>> PrefixedRegistry::ReadLocalMachineValueNames(const std::string& key) {
  return inner_->ReadLocalMachineValueNames(Under(key));
}

Status PrefixedRegistry::SetLocalMachineDwordValue(const std::string& key, const std::string& name, uint32_t value) {
  return inner_->SetLocalMachineDwordValue(Under(key), name, value);
}

Status PrefixedRegistry::SetLocalMachineExpandStringValue(const std::string& key, const std::string& name,
                                                          const std::string& value) {
  return inner_->SetLocalMachineExpandStringValue(Under(key), name, value);
}

Status PrefixedRegistry::SetLocalMachineStringValue(const std::string& key, const std::string& name,
                                                    const std::string& value) {
  return inner_->SetLocalMachineStringValue(Under(key), name, value);
}

}  // namespace morvath::testing
