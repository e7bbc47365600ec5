// The YAML decoding of the wallpaper task's "instanceTags" input.
#include "Agent/task/decode.h"
#include "Agent/wallpaper/instance_tags.h"
#include "Types/format.h"

namespace morvath::agent::wallpaper {

Status WallpaperInstanceTags::UnmarshalYAML(const morvath::agent::task::Unmarshaler& unmarshal) {
  Value decoded;
  if (auto s = unmarshal(decoded); !s) return Fail(Errorf("Failed to unmarshall wallpaper instanceTags: %w", s.error()));
  return AssignDecoded(decoded);
}

}  // namespace morvath::agent::wallpaper
