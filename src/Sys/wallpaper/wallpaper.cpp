/*
 * Drops the NUL units at both ends of a UTF-16 buffer and converts the rest to UTF-8.
 */
#include "Sys/wallpaper/wallpaper.h"

#include "Common/text/utf.h"

namespace morvath::sys::wallpaper {

std::string TrimNuls(std::u16string_view buffer) {
  const size_t first = buffer.find_first_not_of(u'\0');
  // An empty or all-NUL buffer gives an empty string.
  if (first == std::u16string_view::npos) return "";
  const size_t last = buffer.find_last_not_of(u'\0');
  return morvath::common::text::Utf16ToUtf8Lossy(buffer.substr(first, last - first + 1));
}

}  // namespace morvath::sys::wallpaper
