// The desktop wallpaper of the current user.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::wallpaper {

// The current wallpaper's path as the system wrote it (empty when none is
// set); "Error getting current wallpaper path." when the system refuses.
Result<std::string> Get();

// Makes the picture at `path` the wallpaper, stored in the user's profile and
// announced to running programs. Only a path that cannot be passed to the
// system (it holds a NUL) fails; what the system then does is not checked,
// so a missing file is no error.
Status SetFromFile(const std::string& path);

// The system's buffer as text, without the NULs at either end.
std::string TrimNuls(std::u16string_view buffer);

}  // namespace morvath::wallpaper
