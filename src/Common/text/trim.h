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

// Unicode's white space: the ASCII white space above, the next line U+0085,
// the no-break spaces U+00A0, U+202F, the ogham space mark U+1680, the spaces
// U+2000 to U+200A, U+205F and U+3000, and the line and paragraph
// separators U+2028, U+2029.
bool IsUnicodeSpace(char32_t cp);

// Leading and trailing Unicode white space removed from UTF-8 text, as a
// person reads the text: a no-break space or an ideographic space at an end
// goes too. A byte that is not part of a valid UTF-8 sequence is no white
// space, so the trimming stops at it. Linear in what it removes.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace morvath::common::text
