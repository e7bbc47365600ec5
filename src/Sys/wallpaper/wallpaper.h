// The desktop wallpaper of the current user.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::sys::wallpaper {

// The current wallpaper's path as the system wrote it (empty when none is
// set); "Error getting current wallpaper path." when the system refuses.
Result<std::string> Get();

// Makes the picture at `path` the wallpaper, stored in the user's profile and
// announced to running programs. A path that cannot be passed to the system
// (it holds a NUL) and a refusal by the system are errors.
Status SetFromFile(const std::string& path);

// The system's buffer as text, without the NULs at either end.
std::string TrimNuls(std::u16string_view buffer);

}  // namespace morvath::sys::wallpaper
