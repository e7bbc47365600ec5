// Texts in character sets of one byte a character, as files declare them:
// windows-1252, the ISO-8859 parts and US-ASCII, read into UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::common::text {

// Whether `name` (as an XML declaration gives it, in any letter case) is a
// character set that DecodeSingleByte reads: "windows-1252", "iso-8859-1"
// to "iso-8859-16" (there is no part 12; also written "iso8859-N" and
// "iso_8859-N"), "us-ascii", or one of the other names registered for them
// ("cp1252", "x-cp1252", "latin1", "latin-1", "l1", "cp819", "ibm819",
// "latin2", "iso-ir-101", "greek", "ascii", ...).
bool IsSingleByteCharset(std::string_view name);

// The bytes, in the named character set, as UTF-8. An unknown name, and a
// byte that the set leaves without a character, are errors; the latter names
// the byte and its offset, counted from firstOffset (where the bytes begin in
// the file they come from).
Result<std::string> DecodeSingleByte(std::string_view name, std::string_view bytes, size_t firstOffset = 0);

}  // namespace morvath::common::text
