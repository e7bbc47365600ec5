// An in-memory registry for tests: three hives of keys holding values of every
// type, failing the way the system does (not-found code 2 for a missing key or
// value, access denied code 5 for a key it is told to refuse). Key paths and
// value names match without regard to ASCII case; subkeys enumerate in sorted
// order and values in the order they were first set, as the registry does.
// Every provider call is recorded and takes scripted failures through
// CallRecorder, by the provider's operation names; FailOperationOn matches
// the call's key path without regard to ASCII case. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sys/registry/registry.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

enum class Hive { kLocalMachine, kUsers, kCurrentUser };

struct FakeRegValue {
  uint32_t type = morvath::sys::registry::kString;
  std::string text{};                // kString, kExpandString
  uint64_t number = 0;               // kDword (low 32 bits), kQword
  std::vector<std::string> strings{};  // kMultiString
  std::string bytes{};               // kBinary and any other type
};

struct RegistryCall {
  std::string op;    // the provider operation, e.g. "SetLocalMachineDwordValue"
  std::string key;   // its key path (the parent for CreateSubKey)
  std::string name;  // value or subkey name; empty when the operation has none
  std::string value; // what a setter wrote, as text (a DWORD in decimal)
};

class FakeRegistry : public morvath::sys::registry::Provider, private CallRecorder {
 public:
  FakeRegistry();
  ~FakeRegistry() override;

  // ---- provider
  Status CreateSubKey(const std::string& parent, const std::string& name) override;
  Status DeleteLocalMachineSubKey(const std::string& key, const std::string& name) override;
  Result<morvath::sys::registry::StringValue> GetCurrentUserStringValue(const std::string& key, const std::string& name) override;
  Result<morvath::sys::registry::IntegerValue> GetLocalMachineIntegerValue(const std::string& key,
                                                             const std::string& name) override;
  Result<morvath::sys::registry::StringValue> GetLocalMachineStringValue(const std::string& key, const std::string& name) override;
  Result<std::vector<std::string>> GetLocalMachineSubKeyNames(const std::string& key) override;
  Result<morvath::sys::registry::StringValue> GetUsersStringValue(const std::string& key, const std::string& name) override;
  bool LocalMachineKeyExists(const std::string& key) override;
  Result<std::vector<std::string>> ReadLocalMachineValueNames(const std::string& key) override;
  Status SetLocalMachineDwordValue(const std::string& key, const std::string& name, uint32_t value) override;
  Status SetLocalMachineExpandStringValue(const std::string& key, const std::string& name,
                                          const std::string& value) override;
  Status SetLocalMachineStringValue(const std::string& key, const std::string& name,
                                    const std::string& value) override;

  // ---- set-up (not recorded); a value's key and its parents are created as needed
  void AddKey(const std::string& path, Hive hive = Hive::kLocalMachine);
  void SetValue(const std::string& path, const std::string& name, FakeRegValue value,
                Hive hive = Hive::kLocalMachine);
  void SetString(const std::string& path, const std::string& name, const std::string& text,
                 Hive hive = Hive::kLocalMachine);
  void SetExpandString(const std::string& path, const std::string& name, const std::string& text,
                       Hive hive = Hive::kLocalMachine);
  void SetDword(const std::string& path, const std::string& name, uint32_t number, Hive hive = Hive::kLocalMachine);
  void SetQword(const std::string& path, const std::string& name, uint64_t number, Hive hive = Hive::kLocalMachine);
  void SetMultiString(const std::string& path, const std::string& name, std::vector<std::string> strings,
                      Hive hive = Hive::kLocalMachine);
  void SetBinary(const std::string& path, const std::string& name, std::string bytes,
                 Hive hive = Hive::kLocalMachine);
  // Removes the key with everything below it.
  void RemoveKey(const std::string& path, Hive hive = Hive::kLocalMachine);

  // ---- inspection
  bool HasKey(const std::string& path, Hive hive = Hive::kLocalMachine) const;
  std::optional<FakeRegValue> GetValue(const std::string& path, const std::string& name,
                                       Hive hive = Hive::kLocalMachine) const;
  std::vector<RegistryCall> Calls() const;
  // The calls of one operation, in order.
  std::vector<RegistryCall> Calls(const std::string& op) const;
  using CallRecorder::ClearCalls;

  // ---- failures
  // Every open of the key is refused with access denied (its subkeys stay open).
  void DenyAccess(const std::string& path, Hive hive = Hive::kLocalMachine);
  // The key opens for reading, but writing to it (setting or deleting a value,
  // creating a subkey under it) is refused with access denied.
  void DenyWrite(const std::string& path, Hive hive = Hive::kLocalMachine);
  // Scripted failures of operations, as every fake takes them.
  using CallRecorder::ClearFailures;
  using CallRecorder::FailNext;
  using CallRecorder::FailOperation;
  using CallRecorder::FailOperationOn;

 private:
  struct Node;
  Node* Find(Hive hive, const std::string& path) const;
  Node* Ensure(Hive hive, const std::string& path);
  Result<Node*> Open(Hive hive, const std::string& path, bool write) const;
  MaybeError Record(RegistryCall call);
  Result<morvath::sys::registry::StringValue> ReadString(Hive hive, const char* op, const std::string& key,
                                           const std::string& name);
  Status Write(const char* op, const std::string& key, const std::string& name, FakeRegValue value,
               std::string shown);

  mutable std::mutex mu_;
  std::unique_ptr<Node> roots_[3];
};

}  // namespace morvath::testing
