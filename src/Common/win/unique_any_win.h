// One RAII owner for every kind of Windows resource. A kind is described by a
// traits struct:
//   struct HandleTraits {
//     using Type = HANDLE;
//     static Type Invalid() { return nullptr; }
//     static bool IsValid(Type h) { return h && h != INVALID_HANDLE_VALUE; }
//     static void Close(Type h) { ::CloseHandle(h); }
//   };
//   using UniqueHandle = UniqueAny<HandleTraits>;
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace morvath::win {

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
    if (Traits::IsValid(old)) Traits::Close(old);
  }
  // For out-parameters: frees the current value and hands out its slot.
  Type* put() noexcept {
    reset();
    return &v_;
  }

 private:
  Type v_;
};

struct HandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::CloseHandle(h); }
};
using UniqueHandle = UniqueAny<HandleTraits>;

struct ModuleTraits {
  using Type = HMODULE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::FreeLibrary(h); }
};
using UniqueModule = UniqueAny<ModuleTraits>;

struct LocalMemTraits {
  using Type = HLOCAL;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::LocalFree(h); }
};
using UniqueLocal = UniqueAny<LocalMemTraits>;

// Only keys opened by the program: the predefined hive handles are never
// put in one.
struct RegKeyTraits {
  using Type = HKEY;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::RegCloseKey(h); }
};
using UniqueHkey = UniqueAny<RegKeyTraits>;

struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::CloseServiceHandle(h); }
};
using UniqueScHandle = UniqueAny<ServiceHandleTraits>;

// Owner of a COM interface pointer (Release on reset).
template <class T>
struct ComTraits {
  using Type = T*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type p) { return p != nullptr; }
  static void Close(Type p) { p->Release(); }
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

// The system's text for a Windows error code, without the trailing line end.
std::string ErrorText(DWORD code);

}  // namespace morvath::win
