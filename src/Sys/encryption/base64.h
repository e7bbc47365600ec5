// Standard Base64 (RFC 4648 alphabet, with padding), as encrypted passwords
// and PEM bodies use it.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::sys::encryption {

std::string Base64Encode(std::string_view bytes);
// Line ends (CR, LF) anywhere in the text are ignored; anything else outside
// the alphabet, or missing padding, gives "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace morvath::sys::encryption
