// One RAII owner for every kind of Windows resource. A kind is described by a
// traits struct whose Close gives whether the system accepted the close:
//   struct HandleTraits {
//     using Type = HANDLE;
//     static Type Invalid() { return nullptr; }
//     static bool IsValid(Type h) { return h && h != INVALID_HANDLE_VALUE; }
//     static bool Close(Type h) { return ::CloseHandle(h); }
//   };
//   using UniqueHandle = UniqueAny<HandleTraits>;
//
// Closing never changes the thread's last error: an owner that goes out of
// scope between a failed call and the caller's GetLastError must not replace
// the error being reported.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "Common/syserror/syserror_win.h"
#include "Types/error.h"
#include "Types/owned_handle.h"

namespace morvath::common::win {

// Restores the thread's last error when it goes.
class KeepLastError {
 public:
  KeepLastError() noexcept : saved_(::GetLastError()) {}
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;
  ~KeepLastError() { ::SetLastError(saved_); }

 private:
  DWORD saved_;
};

template <class Traits>
class UniqueAny {
 public:
  using Type = typename Traits::Type;

  UniqueAny() noexcept : v_(Traits::Invalid()) {}
  explicit UniqueAny(Type v) noexcept : v_(v) {}
  UniqueAny(UniqueAny&& o) noexcept : v_(o.release()) {}
  UniqueAny& operator=(UniqueAny&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;
  ~UniqueAny() { reset(); }

  Type get() const noexcept { return v_; }
  bool valid() const noexcept { return Traits::IsValid(v_); }
  explicit operator bool() const noexcept { return valid(); }

  Type release() noexcept { return std::exchange(v_, Traits::Invalid()); }
  void reset(Type v = Traits::Invalid()) noexcept {
    Type old = std::exchange(v_, v);
    if (Traits::IsValid(old)) {
      KeepLastError keep;
      (void)Traits::Close(old);  // reset cannot report; Close() does
    }
  }
  // Closes now and reports a close the system refused; nothing is held
  // afterwards either way.
  Status Close() {
    Type old = release();
    if (!Traits::IsValid(old)) return Ok();
    KeepLastError keep;
    if (Traits::Close(old)) return Ok();
    return Fail(morvath::common::syserror::LastError());
  }
  // For out-parameters: frees the current value and hands out its slot.
  Type* put() noexcept {
    reset();
    return &v_;
  }

 private:
  Type v_;
};

// Hands an owner's value over to portable code, which closes it through the
// same traits (and so keeps the last error) by OwnedHandle::Close or when the
// OwnedHandle goes.
template <class Traits>
types::OwnedHandle Portable(UniqueAny<Traits> owner) {
  using Type = typename Traits::Type;
  static_assert(sizeof(Type) == sizeof(types::OwnedHandle::Value));
  const Type value = owner.release();
  if (!Traits::IsValid(value)) return {};
  return types::OwnedHandle(reinterpret_cast<types::OwnedHandle::Value>(value), [](types::OwnedHandle::Value v) {
    return UniqueAny<Traits>(reinterpret_cast<Type>(v)).Close();
  });
}

struct HandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool Close(Type h) { return ::CloseHandle(h) != FALSE; }
};
using UniqueHandle = UniqueAny<HandleTraits>;

struct ModuleTraits {
  using Type = HMODULE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static bool Close(Type h) { return ::FreeLibrary(h) != FALSE; }
};
using UniqueModule = UniqueAny<ModuleTraits>;

struct LocalMemTraits {
  using Type = HLOCAL;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static bool Close(Type h) { return ::LocalFree(h) == nullptr; }
};
using UniqueLocal = UniqueAny<LocalMemTraits>;

// Only keys opened by the program: the predefined hive handles are never
// put in one.
struct RegKeyTraits {
  using Type = HKEY;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static bool Close(Type h) {
    // The status is the error; the last error is not set.
    const LSTATUS rc = ::RegCloseKey(h);
    if (rc != ERROR_SUCCESS) ::SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
  }
};
using UniqueHkey = UniqueAny<RegKeyTraits>;

struct EventSourceTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static bool Close(Type h) { return ::DeregisterEventSource(h) != FALSE; }
};
using UniqueEventSource = UniqueAny<EventSourceTraits>;

struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static bool Close(Type h) { return ::CloseServiceHandle(h) != FALSE; }
};
using UniqueScHandle = UniqueAny<ServiceHandleTraits>;

// Owner of a COM interface pointer (Release on reset).
template <class T>
struct ComTraits {
  using Type = T*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type p) { return p != nullptr; }
  static bool Close(Type p) {
    p->Release();
    return true;
  }
};
template <class T>
class ComPtr : public UniqueAny<ComTraits<T>> {
 public:
  using UniqueAny<ComTraits<T>>::UniqueAny;
  T* operator->() const noexcept { return this->get(); }
};

// UTF-8 <-> UTF-16 at the Win32 boundary (invalid sequences become U+FFFD).
std::wstring Wide(std::string_view s);
std::string Narrow(std::wstring_view s);

}  // namespace morvath::common::win
