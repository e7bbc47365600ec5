/*
 * Models three registry hives as trees of Node. Each node holds its values in insertion order and
 * its children in a map keyed by the ASCII-lower-cased name, so lookups ignore case while the
 * first spelling given is kept for listing. Provider methods take the mutex and record the call
 * through CallRecorder as operation plus key, name and value text. They stop on a scripted
 * failure, then open the key through Open, which reports not-found before checking the deny flags.
 * Set-up helpers build paths with Ensure and are not recorded; inspection helpers read with Find.
 */
#include "TestSupport/fake_registry.h"

#include <algorithm>

#include "Types/format.h"

namespace morvath::testing {

// A key: its name as first spelled, its values, its subkeys and the two flags that make Open
// refuse it.
struct FakeRegistry::Node {
  std::string name;
  std::vector<std::pair<std::string, FakeRegValue>> values;
  // Keyed by the folded name, which also gives the registry's sorted order.
  std::map<std::string, std::unique_ptr<Node>> children;
  bool denyAccess = false;
  bool denyWrite = false;

  std::pair<std::string, FakeRegValue>* FindValue(const std::string& folded);
};

namespace {

// Lowers only ASCII A to Z; other bytes are left unchanged, so names differing only in non-ASCII
// case stay distinct.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits on backslashes and drops empty pieces, so leading, trailing or doubled separators are
// ignored. A path of backslash, A, two backslashes, B, backslash gives A and B; an empty path
// gives no parts, which means the hive root.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the piece after the last backslash be taken; start then passes the size and ends
  // the loop.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Compares folded names linearly, so the first matching value wins; every caller passes an
// already-folded name.
std::pair<std::string, FakeRegValue>* FakeRegistry::Node::FindValue(const std::string& folded) {
  for (auto& v : values)
    if (Fold(v.first) == folded) return &v;
  return nullptr;
}

// Hands CallRecorder Fold as its key function, so scripted failures by key ignore ASCII case. All
// three roots are created here because Find and Ensure dereference them without a check.
FakeRegistry::FakeRegistry() : CallRecorder([](const std::string& key) { return Fold(key); }) {
  for (auto& r : roots_) r = std::make_unique<Node>();
}
FakeRegistry::~FakeRegistry() = default;

// Walks folded parts from the hive root without creating anything or checking deny flags; an empty
// path returns the root itself. It is const but returns a mutable node for callers to change.
FakeRegistry::Node* FakeRegistry::Find(Hive hive, const std::string& path) const {
  Node* node = roots_[static_cast<int>(hive)].get();
  for (const auto& part : SplitPath(path)) {
    auto it = node->children.find(Fold(part));
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

// Like Find, but creates missing keys, naming each new key with the spelling in path. An existing
// key keeps its first spelling, so Ensure of "Foo" after "FOO" leaves "FOO".
FakeRegistry::Node* FakeRegistry::Ensure(Hive hive, const std::string& path) {
  Node* node = roots_[static_cast<int>(hive)].get();
  for (const auto& part : SplitPath(path)) {
    // operator[] inserts an empty pointer for a missing part, which is filled just below.
    auto& child = node->children[Fold(part)];
    if (!child) {
      child = std::make_unique<Node>();
      child->name = part;
    }
    node = child.get();
  }
  return node;
}

// Only the final key's flags are checked, so a denied parent does not block opening its subkeys.
// Not-found is reported before access denied, and denyWrite matters only when write is true.
Result<FakeRegistry::Node*> FakeRegistry::Open(Hive hive, const std::string& path, bool write) const {
  Node* node = Find(hive, path);
  if (!node) return Fail(morvath::common::syserror::StandardError(morvath::sys::registry::kErrorFileNotFound));
  if (node->denyAccess || (write && node->denyWrite)) return Fail(morvath::common::syserror::StandardError(morvath::sys::registry::kErrorAccessDenied));
  return node;
}

// Always passes three arguments, which FromRecorded relies on when it reads args 0 to 2.
MaybeError FakeRegistry::Record(RegistryCall call) {
  return CallRecorder::Record(std::move(call.op), {std::move(call.key), std::move(call.name), std::move(call.value)});
}

namespace {

RegistryCall FromRecorded(const RecordedCall& c) {
  return {c.op, c.args.at(0), c.args.at(1), c.args.at(2)};
}

}  // namespace

// ---------------------------------------------------------------- provider

Status FakeRegistry::CreateSubKey(const std::string& parent, const std::string& name) {
  std::lock_guard lock(mu_);
  // The call is recorded under the lock before any check, so even calls that fail later appear in
  // Calls.
  if (auto err = Record({"CreateSubKey", parent, name, ""})) return Fail(*err);
  // Only the local-machine hive is used; the parent must exist and be writable.
  auto parentNode = Open(Hive::kLocalMachine, parent, true);
  if (!parentNode) return Fail(Errorf("Failed to open registry key: %w", parentNode.error()));
  const std::string path = parent + "\\" + name;
  // An existing subkey is an error rather than a no-op; a name containing backslashes creates each
  // missing level below parent.
  if (Find(Hive::kLocalMachine, path)) return Fail(Errorf("'%s\\%s' registry key already exists.", parent, name));
  Ensure(Hive::kLocalMachine, path);
  return Ok();
}

Status FakeRegistry::DeleteLocalMachineSubKey(const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = Record({"DeleteLocalMachineSubKey", key, name, ""})) return Fail(*err);
  auto node = Open(Hive::kLocalMachine, key, true);
  if (!node) return Fail(node.error());
  // Deletes the value named name from key, matched without case; a missing value gives not-found.
  auto& values = (*node)->values;
  const std::string folded = Fold(name);
  auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return Fold(v.first) == folded; });
  if (it == values.end()) return Fail(morvath::common::syserror::StandardError(morvath::sys::registry::kErrorFileNotFound));
  values.erase(it);
  return Ok();
}

Result<morvath::sys::registry::StringValue> FakeRegistry::ReadString(Hive hive, const char* op, const std::string& key,
                                                       const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = Record({op, key, name, ""})) return Fail(*err);
  auto node = Open(hive, key, false);
  if (!node) return Fail(node.error());
  auto* v = (*node)->FindValue(Fold(name));
  if (!v) return Fail(morvath::common::syserror::StandardError(morvath::sys::registry::kErrorFileNotFound));
  // Only string and expandable-string values are read; the type is returned alongside the text.
  if (v->second.type != morvath::sys::registry::kString && v->second.type != morvath::sys::registry::kExpandString)
    return Fail(morvath::sys::registry::UnexpectedTypeError());
  return morvath::sys::registry::StringValue{v->second.text, v->second.type};
}

Result<morvath::sys::registry::StringValue> FakeRegistry::GetCurrentUserStringValue(const std::string& key,
                                                                      const std::string& name) {
  return ReadString(Hive::kCurrentUser, "GetCurrentUserStringValue", key, name);
}

Result<morvath::sys::registry::StringValue> FakeRegistry::GetLocalMachineStringValue(const std::string& key,
                                                                       const std::string& name) {
  return ReadString(Hive::kLocalMachine, "GetLocalMachineStringValue", key, name);
}

Result<morvath::sys::registry::StringValue> FakeRegistry::GetUsersStringValue(const std::string& key, const std::string& name) {
  return ReadString(Hive::kUsers, "GetUsersStringValue", key, name);
}

Result<morvath::sys::registry::IntegerValue> FakeRegistry::GetLocalMachineIntegerValue(const std::string& key,
                                                                         const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto err = Record({"GetLocalMachineIntegerValue", key, name, ""})) return Fail(*err);
  auto node = Open(Hive::kLocalMachine, key, false);
  if (!node) return Fail(node.error());
  auto* v = (*node)->FindValue(Fold(name));
  if (!v) return Fail(morvath::common::syserror::StandardError(morvath::sys::registry::kErrorFileNotFound));
  switch (v->second.type) {
    case morvath::sys::registry::kDword:
      // Masks to the low 32 bits, since SetValue can store a wider number with a DWORD type:
      // 0x100000005 reads as 5.
      return morvath::sys::registry::IntegerValue{v->second.number & 0xFFFFFFFFu, morvath::sys::registry::kDword};
    case morvath::sys::registry::kQword:
      return morvath::sys::registry::IntegerValue{v->second.number, morvath::sys::registry::kQword};
    default:
      return Fail(morvath::sys::registry::UnexpectedTypeError());
  }
}

Result<std::vector<std::string>> FakeRegistry::GetLocalMachineSubKeyNames(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto err = Record({"GetLocalMachineSubKeyNames", key, "", ""})) return Fail(*err);
  auto node = Open(Hive::kLocalMachine, key, false);
  if (!node) return Fail(node.error());
  std::vector<std::string> names;
  // Map order gives names sorted by folded name but returned as spelled; children "beta" and
  // "Alpha" list as Alpha, beta.
  for (const auto& [folded, child] : (*node)->children) names.push_back(child->name);
  return names;
}

bool FakeRegistry::LocalMachineKeyExists(const std::string& key) {
  std::lock_guard lock(mu_);
  // A scripted failure reads as false, the same as a missing or denied key; a write-denied key
  // still exists.
  if (Record({"LocalMachineKeyExists", key, "", ""})) return false;
  return Open(Hive::kLocalMachine, key, false).has_value();
}

Result<std::vector<std::string>> FakeRegistry::ReadLocalMachineValueNames(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto err = Record({"ReadLocalMachineValueNames", key, "", ""})) return Fail(*err);
  auto node = Open(Hive::kLocalMachine, key, false);
  if (!node) return Fail(node.error());
  std::vector<std::string> names;
  // Values list in the order they were first added; rewriting one keeps its place.
  for (const auto& v : (*node)->values) names.push_back(v.first);
  return names;
}

Status FakeRegistry::Write(const char* op, const std::string& key, const std::string& name, FakeRegValue value,
                           std::string shown) {
  std::lock_guard lock(mu_);
  // shown is recorded as the call's value text, for example "7" for a DWORD of 7.
  if (auto err = Record({op, key, name, std::move(shown)})) return Fail(*err);
  auto node = Open(Hive::kLocalMachine, key, true);
  if (!node) return Fail(node.error());
  // An existing value is replaced in place and keeps its first name spelling; a new one is
  // appended.
  if (auto* v = (*node)->FindValue(Fold(name)))
    v->second = std::move(value);
  else
    (*node)->values.emplace_back(name, std::move(value));
  return Ok();
}

Status FakeRegistry::SetLocalMachineDwordValue(const std::string& key, const std::string& name, uint32_t value) {
  return Write("SetLocalMachineDwordValue", key, name, FakeRegValue{.type = morvath::sys::registry::kDword, .number = value},
               std::to_string(value));
}

Status FakeRegistry::SetLocalMachineExpandStringValue(const std::string& key, const std::string& name,
                                                      const std::string& value) {
  return Write("SetLocalMachineExpandStringValue", key, name,
               FakeRegValue{.type = morvath::sys::registry::kExpandString, .text = value}, value);
}

Status FakeRegistry::SetLocalMachineStringValue(const std::string& key, const std::string& name,
                                                const std::string& value) {
  return Write("SetLocalMachineStringValue", key, name, FakeRegValue{.type = morvath::sys::registry::kString, .text = value},
               value);
}

// ---------------------------------------------------------------- set-up

void FakeRegistry::AddKey(const std::string& path, Hive hive) {
  std::lock_guard lock(mu_);
  Ensure(hive, path);
}

// Bypasses recording and the deny flags, and creates the key and its parents.
void FakeRegistry::SetValue(const std::string& path, const std::string& name, FakeRegValue value, Hive hive) {
  std::lock_guard lock(mu_);
  Node* node = Ensure(hive, path);
  if (auto* v = node->FindValue(Fold(name)))
    v->second = std::move(value);
  else
    node->values.emplace_back(name, std::move(value));
}

void FakeRegistry::SetString(const std::string& path, const std::string& name, const std::string& text, Hive hive) {
  SetValue(path, name, FakeRegValue{.type = morvath::sys::registry::kString, .text = text}, hive);
}

void FakeRegistry::SetExpandString(const std::string& path, const std::string& name, const std::string& text,
                                   Hive hive) {
  SetValue(path, name, FakeRegValue{.type = morvath::sys::registry::kExpandString, .text = text}, hive);
}

void FakeRegistry::SetDword(const std::string& path, const std::string& name, uint32_t number, Hive hive) {
  SetValue(path, name, FakeRegValue{.type = morvath::sys::registry::kDword, .number = number}, hive);
}

void FakeRegistry::SetQword(const std::string& path, const std::string& name, uint64_t number, Hive hive) {
  SetValue(path, name, FakeRegValue{.type = morvath::sys::registry::kQword, .number = number}, hive);
}

void FakeRegistry::SetMultiString(const std::string& path, const std::string& name, std::vector<std::string> strings,
                                  Hive hive) {
  SetValue(path, name, FakeRegValue{.type = morvath::sys::registry::kMultiString, .strings = std::move(strings)}, hive);
}

void FakeRegistry::SetBinary(const std::string& path, const std::string& name, std::string bytes, Hive hive) {
  SetValue(path, name, FakeRegValue{.type = morvath::sys::registry::kBinary, .bytes = std::move(bytes)}, hive);
}

void FakeRegistry::RemoveKey(const std::string& path, Hive hive) {
  std::lock_guard lock(mu_);
  auto parts = SplitPath(path);
  // An empty path names a hive root, which cannot be removed, so nothing happens.
  if (parts.empty()) return;
  const std::string last = Fold(parts.back());
  parts.pop_back();
  Node* node = roots_[static_cast<int>(hive)].get();
  for (const auto& part : parts) {
    auto it = node->children.find(Fold(part));
    // A missing parent means the key is already absent, so this returns quietly.
    if (it == node->children.end()) return;
    node = it->second.get();
  }
  // Erasing the owning pointer frees the whole subtree; erasing an absent name does nothing.
  node->children.erase(last);
}

// ---------------------------------------------------------------- inspection

bool FakeRegistry::HasKey(const std::string& path, Hive hive) const {
  std::lock_guard lock(mu_);
  return Find(hive, path) != nullptr;
}

std::optional<FakeRegValue> FakeRegistry::GetValue(const std::string& path, const std::string& name,
                                                   Hive hive) const {
  std::lock_guard lock(mu_);
  Node* node = Find(hive, path);
  if (!node) return std::nullopt;
  auto* v = node->FindValue(Fold(name));
  if (!v) return std::nullopt;
  // Returns a copy, so later changes to the registry do not alter it.
  return v->second;
}

std::vector<RegistryCall> FakeRegistry::Calls() const {
  std::vector<RegistryCall> out;
  // Converts each recorded call back into op, key, name and value.
  for (const RecordedCall& c : CallRecorder::Calls()) out.push_back(FromRecorded(c));
  return out;
}

std::vector<RegistryCall> FakeRegistry::Calls(const std::string& op) const {
  std::vector<RegistryCall> out;
  for (const RecordedCall& c : CallRecorder::Calls(op)) out.push_back(FromRecorded(c));
  return out;
}

// ---------------------------------------------------------------- failures

void FakeRegistry::DenyAccess(const std::string& path, Hive hive) {
  std::lock_guard lock(mu_);
  // Creates the key if it is missing; the flag stays until RemoveKey removes the key.
  Ensure(hive, path)->denyAccess = true;
}

void FakeRegistry::DenyWrite(const std::string& path, Hive hive) {
  std::lock_guard lock(mu_);
  Ensure(hive, path)->denyWrite = true;
}

}  // namespace morvath::testing
