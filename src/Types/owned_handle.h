// A system handle held by portable code. Portable code cannot name a
// handle's type or the function that closes it, so the handle travels with
// that function: whoever holds an OwnedHandle owns the handle, which is
// closed exactly once, by Close() (which reports a refusal) or when the owner
// goes. Seams between portable code and the system hand these out instead of
// bare handles; the Win32 side closes through its UniqueAny owner, so a close
// never changes the thread's last error.
#pragma once

#include <functional>
#include <utility>

#include "Types/error.h"

namespace morvath::types {

class OwnedHandle {
 public:
  // The handle's value, for calls that borrow it. Null means none.
  using Value = void*;
  using Closer = std::function<Status(Value)>;

  OwnedHandle() = default;
  OwnedHandle(Value value, Closer close) : value_(value), close_(std::move(close)) {}
  OwnedHandle(OwnedHandle&& other) noexcept
      : value_(std::exchange(other.value_, nullptr)), close_(std::exchange(other.close_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      (void)Close();  // an assignment cannot report; Close() first where it matters
      value_ = std::exchange(other.value_, nullptr);
      close_ = std::exchange(other.close_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { (void)Close(); }  // a destructor cannot report; Close() first where it matters

  Value get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

  // Closes now; nothing is held afterwards, whatever the system answered.
  Status Close() {
    const Value value = std::exchange(value_, nullptr);
    Closer close = std::exchange(close_, nullptr);
    if (value == nullptr || !close) return Ok();
    return close(value);
  }

 private:
  Value value_ = nullptr;
  Closer close_;
};

}  // namespace morvath::types
