// The one field-list mechanism of records. A record lists its fields once:
//
//   struct TaskState {
//     std::string Id;
//     int RebootCount = 0;
//     static constexpr auto Fields() {
//       return std::tuple{morvath::Field{"Id", "id", &TaskState::Id},
//                         morvath::Field{"RebootCount", "rebootCount", &TaskState::RebootCount}};
//     }
//   };
//
// and that list drives its text form (StructToString, %v, %+v), its JSON and
// YAML forms and the WMI query mapper. `name` is the field's own name (used by
// the text forms and, when `key` is empty, as the document/WMI key).
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace morvath {

enum FieldFlags : unsigned {
  kFieldNone = 0,
  // Leave the key out of documents when the value is empty/zero/absent.
  kOmitEmpty = 1u << 0,
};

template <class C, class M>
struct Field {
  std::string_view name;
  std::string_view key;
  M C::*member;
  unsigned flags = kFieldNone;

  using Class = C;
  using Member = M;
  constexpr std::string_view Key() const { return key.empty() ? name : key; }
  constexpr bool OmitEmpty() const { return (flags & kOmitEmpty) != 0; }
};
template <class C, class M>
Field(std::string_view, std::string_view, M C::*) -> Field<C, M>;
template <class C, class M>
Field(std::string_view, std::string_view, M C::*, unsigned) -> Field<C, M>;

template <class T>
concept Record = requires { std::remove_cvref_t<T>::Fields(); };

// Calls f(field, member-reference) for each field in declaration order.
template <Record T, class F>
constexpr void ForEachField(T& rec, F&& f) {
  std::apply([&](const auto&... fs) { (f(fs, rec.*(fs.member)), ...); },
             std::remove_cvref_t<T>::Fields());
}

template <Record T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(std::remove_cvref_t<T>::Fields())>;
}

}  // namespace morvath
