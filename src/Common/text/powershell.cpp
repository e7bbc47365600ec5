/*
 * Escapes text for a PowerShell single-quoted literal by writing every ASCII and typographic
 * single quote twice and copying all other bytes unchanged.
 */
#include "Common/text/powershell.h"

namespace morvath::common::text {

std::string PsSingleQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (c == '\'') {
      out += '\'';
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // U+2018..U+201B in UTF-8: E2 80 98..9B.
      out.append(text.substr(i + 1, 2));
      // The first copy is now complete; this appends the second, and i skips the rest of the
      // sequence.
      out.append(text.substr(i, 3));
      i += 2;
    }
  }
  return out;
}

}  // namespace morvath::common::text
