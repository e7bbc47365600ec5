// Names of temporary files and folders: the pattern with a random decimal
// number in place of its last "*", or appended when it has none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::common::fs {

// op is the operation named in the error ("createtemp", "mkdirtemp"); a
// pattern holding a path separator is refused.
Result<std::string> TempName(std::string_view op, std::string_view pattern, uint32_t number);
// TempName with a number from the system's random source
// (Common/runner/random.h), which fails only when that source does.
Result<std::string> RandomTempName(std::string_view op, std::string_view pattern);

// The name of a file written beside another one and then moved over it:
// "~mv", five hexadecimal digits of number and ".tmp". Its length is fixed
// and short (an 8.3 name), so it fits wherever the file it stands in for
// fits, however long that file's own name is.
std::string SiblingName(uint32_t number);
// SiblingName of a number from the system's random source.
Result<std::string> RandomSiblingName();
// Whether name is exactly one that SiblingName gives: what a write that was
// interrupted before its move leaves behind.
bool IsSiblingName(std::string_view name);

}  // namespace morvath::common::fs
