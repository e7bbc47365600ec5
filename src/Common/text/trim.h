// White space at the ends of a text.
#pragma once

#include <string_view>

namespace morvath::common::text {

// Leading and trailing ASCII white space (blank, tab, line feed, vertical tab,
// form feed, carriage return) removed.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace morvath::common::text
