// Buffers that held a password, a token or private-key material are
// overwritten before their memory goes back to the allocator.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>

namespace morvath::common::secret {

// Overwrites the bytes with zeros in a way the optimiser may not drop.
void WipeBytes(void* data, std::size_t size);

// A std::string, std::u16string, std::vector of bytes, ...
template <class Buffer>
concept WipeableBuffer = requires(Buffer& b, std::size_t n) {
  { b.data() } -> std::convertible_to<const void*>;
  { b.capacity() } -> std::convertible_to<std::size_t>;
  b.resize(n);
  b.clear();
} && std::is_trivially_copyable_v<typename Buffer::value_type>;

// Overwrites the buffer's whole capacity, then empties it: the buffer may
// have held longer content before, and its capacity still covers it.
template <WipeableBuffer Buffer>
void Wipe(Buffer& buffer) {
  buffer.resize(buffer.capacity());
  WipeBytes(buffer.data(), buffer.size() * sizeof(typename Buffer::value_type));
  buffer.clear();
}

// Wipes the buffer it was given when it goes out of scope.
template <WipeableBuffer Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(buffer_); }

 private:
  Buffer& buffer_;
};

// Wipes each buffer of a list (a std::vector of strings) when it goes out
// of scope.
template <class List>
  requires WipeableBuffer<typename List::value_type>
class WipeEachOnExit {
 public:
  explicit WipeEachOnExit(List& list) : list_(list) {}
  WipeEachOnExit(const WipeEachOnExit&) = delete;
  WipeEachOnExit& operator=(const WipeEachOnExit&) = delete;
  ~WipeEachOnExit() {
    for (auto& buffer : list_) Wipe(buffer);
  }

 private:
  List& list_;
};

}  // namespace morvath::common::secret
