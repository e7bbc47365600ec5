// Text forms of records and lists, and small list helpers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Common/fmt/format.h"
#include "Types/record.h"

namespace morvath::common::algorithm {

namespace detail {
template <class T>
void AppendElement(std::string& out, const T& v) {
  if constexpr (fmtdetail::IsOptional<T>::value) {
    // An absent value of an open field prints nothing.
    if (v) AppendElement(out, *v);
  } else {
    out += ToText(v);
  }
}
}  // namespace detail

// "[a, b, c]": each element's default form, "[]" for an empty list.
template <class List>
std::string SliceToString(const List& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ", ";
    first = false;
    detail::AppendElement(out, e);
  }
  out += ']';
  return out;
}

// "{A: b, C: 3}": every field in declaration order, lists through SliceToString.
template <Record T>
std::string StructToString(const T& rec) {
  std::string out = "{";
  bool first = true;
  ForEachField(rec, [&](const auto& f, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    if constexpr (fmtdetail::ListLike<M> && !fmtdetail::HasToString<M>) {
      out += SliceToString(m);
    } else {
      detail::AppendElement(out, m);
    }
  });
  out += '}';
  return out;
}

}  // namespace morvath::common::algorithm

namespace morvath::common::algorithm::slice {

// pick(e1, pick(e2, ... pick(en-1, en))); the list must not be empty.
template <class T, class Pick>
T SelectMin(const std::vector<T>& list, Pick&& pick) {
  T best = list.back();
  for (size_t i = list.size() - 1; i-- > 0;) best = pick(list[i], best);
  return best;
}

// The first element for which pred holds, or nullptr.
template <class T, class Pred>
const T* SelectFirstMatch(const std::vector<T>& list, Pred&& pred) {
  for (const auto& e : list)
    if (pred(e)) return &e;
  return nullptr;
}

template <class T>
std::vector<T> ReverseSlice(const std::vector<T>& list) {
  return std::vector<T>(list.rbegin(), list.rend());
}

}  // namespace morvath::common::algorithm::slice
