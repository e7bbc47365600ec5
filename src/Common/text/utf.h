// UTF-8 inside, UTF-16 only at the Win32 boundary.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::common::text {

// Strict conversions: invalid input (bad bytes, lone surrogates) is an error.
Result<std::u16string> Utf8ToUtf16(std::string_view s);
Result<std::string> Utf16ToUtf8(std::u16string_view s);

// Lossy conversions: every invalid sequence becomes U+FFFD. For texts that
// come from the system and must be shown whatever they hold.
std::u16string Utf8ToUtf16Lossy(std::string_view s);
std::string Utf16ToUtf8Lossy(std::u16string_view s);

bool IsValidUtf8(std::string_view s);

// The code points of a UTF-8 text; every invalid sequence becomes U+FFFD.
std::u32string Utf8ToUtf32Lossy(std::string_view s);
// One code point as UTF-8 (a surrogate or a value above U+10FFFF as U+FFFD).
std::string CodePointToUtf8(char32_t cp);
// One code point of s at i: true and i past it, or false (an invalid
// sequence) and i past the offending byte.
bool NextUtf8(std::string_view s, size_t& i, char32_t& cp);
// Appends the UTF-8 form of a code point (one that is not a surrogate).
void AppendUtf8(std::string& out, char32_t cp);

// A text for a Win32 call that takes a zero-terminated UTF-16 string: the
// lossy conversion plus the terminating zero. A NUL inside the text would cut
// it short unseen, so it fails ("invalid argument").
Result<std::u16string> Utf16WithTerminator(std::string_view text);

}  // namespace morvath::common::text
