// Small list helpers, and the text forms of records and lists.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Types/format.h"

namespace morvath::common::algorithm {

// The text forms of records and lists are the core's (Types/format.h); this
// package offers them under its own name too.
using morvath::SliceToString;
using morvath::StructToString;

// The one text of each value of an enum, both ways. A text matches only as
// spelt; a value without a text gives the empty one.
template <class E, std::size_t N>
struct EnumTexts {
  std::array<std::pair<E, std::string_view>, N> texts;

  constexpr std::string_view Text(E value) const {
    for (const auto& [v, text] : texts)
      if (v == value) return text;
    return {};
  }
  constexpr std::optional<E> Parse(std::string_view text) const {
    for (const auto& [v, t] : texts)
      if (t == text) return v;
    return std::nullopt;
  }
};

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
