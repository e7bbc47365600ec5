/*
 * Implements Provider against the live Windows registry, mostly under HKEY_LOCAL_MACHINE, with the
 * three string getters naming their own hive. Each public method opens its key through Open,
 * asking only for the access that operation needs, after ToWide has refused names and paths with
 * an embedded NUL. It then reads with Query, writes with Write or WriteString, or lists names with
 * EnumNames, and the handle closes when its UniqueKey leaves scope. Reads grow their buffers until
 * the data fits, and stored strings are decoded without trusting a terminator. Failures carry the
 * Windows status through FromStatus, except in CreateSubKey, which reports formatted messages.
 */
#include "Sys/registry/standard_provider_win.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "Types/format.h"

namespace morvath::sys::registry {
namespace {

using UniqueKey = morvath::common::win::UniqueHkey;

// Keeps the numeric status inside the Error, so callers can test it, for example with
// HasCode(ERROR_INVALID_PARAMETER).
Error FromStatus(LSTATUS code) { return morvath::common::syserror::FromCode(static_cast<uint32_t>(code)); }

// A NUL inside a name would silently name a different key or value.
Result<std::wstring> ToWide(const std::string& s) {
  // A std::string may hold a NUL, but the wide C string passed to the API would end there and name
  // a shorter key or value.
  if (s.find('\0') != std::string::npos) return Fail(FromStatus(ERROR_INVALID_PARAMETER));
  return morvath::common::win::Wide(s);
}

// path is relative to hive. The NUL check runs before any registry call, and a failed open returns
// its status.
Result<UniqueKey> Open(HKEY hive, const std::string& path, REGSAM access) {
  auto wpath = ToWide(path);
  if (!wpath) return Fail(wpath.error());
  UniqueKey key;
  const LSTATUS rc = ::RegOpenKeyExW(hive, wpath->c_str(), 0, access, key.put());
  if (rc != ERROR_SUCCESS) return Fail(FromStatus(rc));
  return key;
}

// Raw bytes of one value, trimmed to the size the registry reported, with the type it is stored
// as.
struct RawValue {
  std::vector<BYTE> data;
  DWORD type = 0;
};

Result<RawValue> Query(const UniqueKey& key, const std::string& name) {
  auto wname = ToWide(name);
  if (!wname) return Fail(wname.error());
  RawValue v;
  // Starts at 64 bytes. A 200-byte value makes the first call report 200, the buffer grows to
  // max(200, 128) = 200, and the next call fits.
  v.data.resize(64);
  for (;;) {
    DWORD size = static_cast<DWORD>(v.data.size());
    const LSTATUS rc = ::RegQueryValueExW(key.get(), wname->c_str(), nullptr, &v.type, v.data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // The value may grow between two calls; try again with what it needs now.
      v.data.resize(std::max<size_t>(size, v.data.size() * 2));
      continue;
    }
    if (rc != ERROR_SUCCESS) return Fail(FromStatus(rc));
    // Trims to the real length; a DWORD read into the 64-byte buffer leaves exactly 4 bytes, which
    // the integer reader checks.
    v.data.resize(size);
    return v;
  }
}

// Stored strings need not end with a NUL nor have an even length: read up to
// the first NUL within the data and never past it.
std::string DecodeString(const std::vector<BYTE>& data) {
  // The byte count is rounded down to whole characters, so 5 bytes give 2 characters and a
  // trailing half character is never read.
  std::wstring w(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(w.data(), data.data(), w.size() * sizeof(wchar_t));
  if (auto nul = w.find(L'\0'); nul != std::wstring::npos) w.resize(nul);
  return morvath::common::win::Narrow(w);
}

// Opens with KEY_QUERY_VALUE only. Any type other than REG_SZ or REG_EXPAND_SZ fails with
// UnexpectedTypeError, and the stored type is returned so callers can tell the two apart.
Result<StringValue> ReadString(HKEY hive, const std::string& path, const std::string& name) {
  auto key = Open(hive, path, KEY_QUERY_VALUE);
  if (!key) return Fail(key.error());
  auto raw = Query(*key, name);
  if (!raw) return Fail(raw.error());
  if (raw->type != REG_SZ && raw->type != REG_EXPAND_SZ) return Fail(UnexpectedTypeError());
  return StringValue{DecodeString(raw->data), raw->type};
}

// Always writes under HKEY_LOCAL_MACHINE into a key that must already exist; Open never creates
// it. The caller chooses the access rights.
Status Write(const std::string& path, REGSAM access, const std::string& name, DWORD type, const void* data,
             size_t size) {
  auto key = Open(HKEY_LOCAL_MACHINE, path, access);
  if (!key) return Fail(key.error());
  auto wname = ToWide(name);
  if (!wname) return Fail(wname.error());
  const LSTATUS rc = ::RegSetValueExW(key->get(), wname->c_str(), 0, type, static_cast<const BYTE*>(data),
                                      static_cast<DWORD>(size));
  if (rc != ERROR_SUCCESS) return Fail(FromStatus(rc));
  return Ok();
}

Status WriteString(const std::string& path, REGSAM access, const std::string& name, DWORD type,
                   const std::string& value) {
  auto wvalue = ToWide(value);
  if (!wvalue) return Fail(wvalue.error());
  // With its terminating NUL, as the registry's readers expect.
  return Write(path, access, name, type, wvalue->c_str(), (wvalue->size() + 1) * sizeof(wchar_t));
}

// Enumerates names with a buffer that grows until the longest one fits.
template <class EnumFn>
Result<std::vector<std::string>> EnumNames(EnumFn&& enumAt) {
  std::vector<std::string> names;
  std::vector<wchar_t> buf(256);
  // index moves on only after a success, so a retry with a bigger buffer reads the same entry
  // again. On success len holds the name's length in characters, without the terminator.
  for (DWORD index = 0;;) {
    DWORD len = static_cast<DWORD>(buf.size());
    const LSTATUS rc = enumAt(index, buf.data(), &len);
    // Reached at index 0 for a key with no entries, giving an empty list.
    if (rc == ERROR_NO_MORE_ITEMS) return names;
    if (rc == ERROR_MORE_DATA) {
      // Doubles the buffer, from 256 to 512 characters and so on, until the longest name fits.
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return Fail(FromStatus(rc));
    names.push_back(morvath::common::win::Narrow(std::wstring_view(buf.data(), len)));
    ++index;
  }
}

}  // namespace

bool StandardProvider::LocalMachineKeyExists(const std::string& key) {
  // Any open failure gives false, including denied access or a NUL in the path, not only a missing
  // key.
  return Open(HKEY_LOCAL_MACHINE, key, KEY_READ).has_value();
}

Result<StringValue> StandardProvider::GetLocalMachineStringValue(const std::string& key, const std::string& name) {
  return ReadString(HKEY_LOCAL_MACHINE, key, name);
}

Result<StringValue> StandardProvider::GetUsersStringValue(const std::string& key, const std::string& name) {
  return ReadString(HKEY_USERS, key, name);
}

Result<StringValue> StandardProvider::GetCurrentUserStringValue(const std::string& key, const std::string& name) {
  return ReadString(HKEY_CURRENT_USER, key, name);
}

// Needs exactly 4 bytes for REG_DWORD and 8 for REG_QWORD. Any other type, strings included, fails
// with UnexpectedTypeError.
Result<IntegerValue> StandardProvider::GetLocalMachineIntegerValue(const std::string& key, const std::string& name) {
  auto k = Open(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE);
  if (!k) return Fail(k.error());
  auto raw = Query(*k, name);
  if (!raw) return Fail(raw.error());
  switch (raw->type) {
    case REG_DWORD: {
      if (raw->data.size() != 4) return Fail(morvath::Error("DWORD value is not 4 bytes long"));
      uint32_t v = 0;
      std::memcpy(&v, raw->data.data(), 4);
      return IntegerValue{v, raw->type};
    }
    case REG_QWORD: {
      if (raw->data.size() != 8) return Fail(morvath::Error("QWORD value is not 8 bytes long"));
      uint64_t v = 0;
      std::memcpy(&v, raw->data.data(), 8);
      return IntegerValue{v, raw->type};
    }
    default:
      return Fail(UnexpectedTypeError());
  }
}

Result<std::vector<std::string>> StandardProvider::ReadLocalMachineValueNames(const std::string& key) {
  auto k = Open(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE);
  if (!k) return Fail(k.error());
  // The lambda holds k by reference; k stays open until EnumNames returns.
  return EnumNames([&](DWORD index, wchar_t* buf, DWORD* len) {
    return ::RegEnumValueW(k->get(), index, buf, len, nullptr, nullptr, nullptr, nullptr);
  });
}

Result<std::vector<std::string>> StandardProvider::GetLocalMachineSubKeyNames(const std::string& key) {
  auto k = Open(HKEY_LOCAL_MACHINE, key, KEY_ENUMERATE_SUB_KEYS);
  if (!k) return Fail(k.error());
  return EnumNames([&](DWORD index, wchar_t* buf, DWORD* len) {
    return ::RegEnumKeyExW(k->get(), index, buf, len, nullptr, nullptr, nullptr, nullptr);
  });
}

Status StandardProvider::SetLocalMachineDwordValue(const std::string& key, const std::string& name, uint32_t value) {
  // Writes the bytes least significant first, whatever the host order, so 0x01020304 is stored as
  // 04 03 02 01.
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                         static_cast<BYTE>(value >> 24)};
  return Write(key, KEY_QUERY_VALUE | KEY_SET_VALUE, name, REG_DWORD, bytes, sizeof bytes);
}

Status StandardProvider::SetLocalMachineStringValue(const std::string& key, const std::string& name,
                                                    const std::string& value) {
  return WriteString(key, KEY_QUERY_VALUE | KEY_SET_VALUE, name, REG_SZ, value);
}

Status StandardProvider::SetLocalMachineExpandStringValue(const std::string& key, const std::string& name,
                                                          const std::string& value) {
  return WriteString(key, KEY_SET_VALUE, name, REG_EXPAND_SZ, value);
}

// The parent must exist and allow KEY_CREATE_SUB_KEY. The new key is then created from the full
// path and kept after restart (REG_OPTION_NON_VOLATILE). These errors are messages, not status
// codes.
Status StandardProvider::CreateSubKey(const std::string& parent, const std::string& name) {
  auto parentKey = Open(HKEY_LOCAL_MACHINE, parent, KEY_CREATE_SUB_KEY);
  if (!parentKey) return Fail(Errorf("Failed to open registry key: %w", parentKey.error()));
  auto wpath = ToWide(parent + "\\" + name);
  if (!wpath) return Fail(Errorf("'%s' key could not be created.", name));
  UniqueKey created;
  DWORD disposition = 0;
  const LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, wpath->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_SET_VALUE, nullptr, created.put(), &disposition);
  if (rc != ERROR_SUCCESS) return Fail(Errorf("'%s' key could not be created.", name));
  // RegCreateKeyExW also succeeds by opening a key that already exists, so the disposition is the
  // only way to report it as a failure.
  if (disposition == REG_OPENED_EXISTING_KEY) return Fail(Errorf("'%s\\%s' registry key already exists.", parent, name));
  return Ok();
}

Status StandardProvider::DeleteLocalMachineSubKey(const std::string& key, const std::string& name) {
  auto k = Open(HKEY_LOCAL_MACHINE, key, KEY_WRITE);
  if (!k) return Fail(k.error());
  auto wname = ToWide(name);
  if (!wname) return Fail(wname.error());
  // Removes the value called name inside key, through RegDeleteValueW.
  const LSTATUS rc = ::RegDeleteValueW(k->get(), wname->c_str());
  if (rc != ERROR_SUCCESS) return Fail(FromStatus(rc));
  return Ok();
}

}  // namespace morvath::sys::registry
