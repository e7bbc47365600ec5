// Off Windows there is no desktop: both operations fail.

#include "Sys/wallpaper/wallpaper.h"

namespace morvath::sys::wallpaper {

Result<std::string> Get() { return Fail(Error("Error getting current wallpaper path.")); }

Status SetFromFile(const std::string&) { return Fail(Error("the desktop is not available on this platform")); }

}  // namespace morvath::sys::wallpaper
