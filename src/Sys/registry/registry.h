// The agent's access to the Windows registry. Every operation opens the key it
// needs, does one thing and closes the key again, so the provider holds no
// state and may be called from any thread.
//
// Key paths are relative to their hive, joined with backslashes and without a
// leading one ("SOFTWARE\Microsoft\Windows NT\CurrentVersion"). The registry is
// used in its native view. Failures are the system's errors, unchanged: a
// missing key or value tests true for Error::IsNotExist() (codes 2 and 3), a
// refused access carries code 5 (IsAccessDenied()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/syserror/syserror.h"
#include "Types/error.h"

namespace morvath::sys::registry {

// The registry's value types.
inline constexpr uint32_t kString = 1;        // REG_SZ
inline constexpr uint32_t kExpandString = 2;  // REG_EXPAND_SZ
inline constexpr uint32_t kBinary = 3;        // REG_BINARY
inline constexpr uint32_t kDword = 4;         // REG_DWORD (little-endian)
inline constexpr uint32_t kMultiString = 7;   // REG_MULTI_SZ
inline constexpr uint32_t kQword = 11;        // REG_QWORD

// The system error codes callers test for; failures are made by
// morvath::common::syserror, in the fakes too.
using morvath::common::syserror::kErrorAccessDenied;
using morvath::common::syserror::kErrorFileNotFound;
using morvath::common::syserror::kErrorPathNotFound;


// A string value as stored (an expandable string is not expanded) and its type.
struct StringValue {
  std::string Text;
  uint32_t Type = 0;
};

// A 32-bit (widened) or 64-bit number value and its type.
struct IntegerValue {
  uint64_t Number = 0;
  uint32_t Type = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Creates HKLM\parent\name. An existing key is left as it is and reported as
  // the error "'parent\name' registry key already exists.".
  virtual Status CreateSubKey(const std::string& parent, const std::string& name) = 0;
  // Deletes the value `name` (not a subkey, despite the name) of HKLM\key.
  virtual Status DeleteLocalMachineSubKey(const std::string& key, const std::string& name) = 0;
  virtual Result<StringValue> GetCurrentUserStringValue(const std::string& key, const std::string& name) = 0;
  // Accepts DWORD and QWORD values.
  virtual Result<IntegerValue> GetLocalMachineIntegerValue(const std::string& key, const std::string& name) = 0;
  // Accepts string and expandable-string values.
  virtual Result<StringValue> GetLocalMachineStringValue(const std::string& key, const std::string& name) = 0;
  // In the registry's enumeration order.
  virtual Result<std::vector<std::string>> GetLocalMachineSubKeyNames(const std::string& key) = 0;
  // Under HKEY_USERS.
  virtual Result<StringValue> GetUsersStringValue(const std::string& key, const std::string& name) = 0;
  // True when the key opens for reading; missing and unreadable keys are false.
  virtual bool LocalMachineKeyExists(const std::string& key) = 0;
  virtual Result<std::vector<std::string>> ReadLocalMachineValueNames(const std::string& key) = 0;
  // The setters write into an existing key and never create one.
  virtual Status SetLocalMachineDwordValue(const std::string& key, const std::string& name, uint32_t value) = 0;
  virtual Status SetLocalMachineExpandStringValue(const std::string& key, const std::string& name,
                                                  const std::string& value) = 0;
  virtual Status SetLocalMachineStringValue(const std::string& key, const std::string& name,
                                            const std::string& value) = 0;
};

// A value exists but has a type the reader does not accept.
Error UnexpectedTypeError();
bool IsAccessDenied(const Error& err);

}  // namespace morvath::sys::registry
