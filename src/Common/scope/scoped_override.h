// A process-wide value that a test (or one run) replaces for a while: the
// new value is set when the override is made and the old one put back when
// its scope ends, on every way out. `Slot` names the value's storage in one
// of three ways:
//   - a function that returns a reference to it: `Table& TableSlot();`
//   - the address of the variable itself: `&CheckFunc`
//   - a setter that installs a value and returns the one it replaced:
//     `Hook SetHook(Hook hook);`
//
//   using ScopedTaskConstructors = morvath::common::scope::ScopedOverride<&TaskConstructorSlot>;
//   ScopedTaskConstructors table({{"setTpm", MakeFakeTpm}});
#pragma once

#include <utility>

namespace morvath::common::scope {

namespace detail {

template <class S>
struct SlotAccess;

// A function that returns the storage.
template <class T>
struct SlotAccess<T& (*)()> {
  using Value = T;
  static T Swap(T& (*slot)(), T value) { return std::exchange(slot(), std::move(value)); }
};

// A setter that returns what it replaced.
template <class T>
struct SlotAccess<T (*)(T)> {
  using Value = T;
  static T Swap(T (*set)(T), T value) { return set(std::move(value)); }
};

// The variable.
template <class T>
struct SlotAccess<T*> {
  using Value = T;
  static T Swap(T* slot, T value) { return std::exchange(*slot, std::move(value)); }
};

}  // namespace detail

template <auto Slot>
class [[nodiscard]] ScopedOverride {
  using Access = detail::SlotAccess<decltype(Slot)>;

 public:
  using Value = typename Access::Value;

  explicit ScopedOverride(Value value) : saved_(Access::Swap(Slot, std::move(value))) {}
  ~ScopedOverride() { (void)Access::Swap(Slot, std::move(saved_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Value saved_;
};

}  // namespace morvath::common::scope
