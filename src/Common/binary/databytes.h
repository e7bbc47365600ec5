// Little-endian packing of fixed-size records into the byte buffers that
// Windows calls take.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "Types/record.h"

namespace morvath::common::binary {

namespace binarydetail {

template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};

template <class T>
void Encode(std::vector<uint8_t>& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.push_back(v ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  } else if constexpr (IsStdArray<T>::value) {
    for (const auto& e : v) Encode(out, e);
  } else if constexpr (Record<T>) {
    ForEachField(v, [&](const auto&, const auto& m) { Encode(out, m); });
  } else {
    static_assert(sizeof(T) == 0, "only integers, arrays and records of them have a fixed-size form");
  }
}

}  // namespace binarydetail

// Encodes `value` little-endian, field after field in declaration order (no
// padding beyond the record's own padding fields) and copies as many bytes as
// fit into `dest`; gives the number copied. `sizeHint` presizes the scratch
// buffer. Only fixed-size types compile, so encoding itself cannot fail.
template <class T>
std::size_t WriteDataBytes(std::span<uint8_t> dest, std::size_t sizeHint, const T& value) {
  std::vector<uint8_t> scratch;
  scratch.reserve(sizeHint);
  binarydetail::Encode(scratch, value);
  const std::size_t n = std::min(dest.size(), scratch.size());
  if (n > 0) std::memcpy(dest.data(), scratch.data(), n);
  return n;
}

// Little-endian field access at byte offsets; the caller guarantees the range.
inline void PutU8(std::span<uint8_t> b, std::size_t off, uint8_t v) { b[off] = v; }
inline void PutU16(std::span<uint8_t> b, std::size_t off, uint16_t v) {
  for (std::size_t i = 0; i < 2; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU32(std::span<uint8_t> b, std::size_t off, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(std::span<uint8_t> b, std::size_t off, uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(std::span<const uint8_t> b, std::size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t GetU32(std::span<const uint8_t> b, std::size_t off) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
  return v;
}
inline uint64_t GetU64(std::span<const uint8_t> b, std::size_t off) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[off + i]) << (8 * i);
  return v;
}

}  // namespace morvath::common::binary
