// Helpers that the reader, the decoding, the writer and the editor of this
// package share.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::common::yaml::detail {

// "yaml: [<source>: ][line L, column C: ]", the start of every error.
std::string Where(std::string_view source, int line, int column);

// The input as UTF-8: a UTF-16 byte-order mark selects UTF-16 (strictly
// decoded); a UTF-8 one is dropped. Text holding a NUL character or bytes
// that are not UTF-8 is refused, naming the line.
Result<std::string> AsUtf8(std::string_view text, std::string_view source);

bool IsDigit(char c);
bool IsHex(char c);
bool IsAlnum(char c);

}  // namespace morvath::common::yaml::detail
