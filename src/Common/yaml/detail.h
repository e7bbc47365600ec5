// Helpers that the reader, the decoding, the writer and the editor of this
// package share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::common::yaml::detail {

// "yaml: [<source>: ][line L, column C: ]", the start of every error.
std::string Where(std::string_view source, int line, int column);

// The input as UTF-8: a UTF-16 byte-order mark selects UTF-16 (strictly
// decoded); a UTF-8 one is dropped. Text holding a NUL character, U+0004 or
// bytes that are not UTF-8 is refused, naming the line.
Result<std::string> AsUtf8(std::string_view text, std::string_view source);

// Where a scalar's own text begins, from where the reader marks the node:
// past its tag and anchor, and the blanks, line breaks and comments around
// them.
size_t ScalarBodyStart(std::string_view text, size_t pos);
// Just past the closing quote of the quoted scalar that opens at `open`;
// npos when the text ends inside it.
size_t QuotedEnd(std::string_view text, size_t open);

// A double-quoted text as the writer writes it; bytes that are not UTF-8
// become U+FFFD.
std::string DoubleQuoted(std::string_view s);

bool IsDigit(char c);
bool IsHex(char c);
bool IsAlnum(char c);

}  // namespace morvath::common::yaml::detail
