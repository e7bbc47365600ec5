// Which instance tags the information wallpaper shows, and the command-line
// form in which the logon shortcut hands that choice to the `wallpaper`
// command.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Types/error.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::agent::task {
class Unmarshaler;
}

namespace morvath::agent::wallpaper {

// The YAML text that shows every tag.
inline constexpr std::string_view kAllTags = "AllTags";

// Neither field set: no tags are shown.
struct WallpaperInstanceTags {
  bool DisplayAllTags = false;
  // Only these tags, in this order.
  std::vector<std::string> TagFilter;

  // All tags, or a non-empty filter.
  bool Enabled() const;
  // "Display all tags", "Display none" or "Display allowed tags: [a b]".
  std::string ToString() const;
  // The `wallpaper` command's flag for this choice: --allowed-tags="<Base64
  // of the JSON array of the names>" for a filter (which wins over all tags),
  // --all-tags, or the empty text when no tags are shown. Base64 and the
  // flag names hold nothing a command line or the shell would change.
  std::string ToCliArguments() const;
  // The YAML form ("instanceTags"): the text "AllTags", or a non-empty list
  // of distinct valid tag names.
  Status UnmarshalYAML(const morvath::agent::task::Unmarshaler& unmarshal);
  // The checks of UnmarshalYAML on the value the configuration holds. The
  // YAML side lives with the task inputs (Agent/task/wallpaper), which this
  // package must not include.
  Status AssignDecoded(const Value& decoded);

  static constexpr auto Fields() {
    using T = WallpaperInstanceTags;
    return std::tuple{Field{"DisplayAllTags", "", &T::DisplayAllTags}, Field{"TagFilter", "", &T::TagFilter}};
  }
};

// A tag name the metadata service can hold: not empty, not ".", ".." or
// "_index", and only a-z, A-Z, 0-9 and + - = . , _ : @.
Status validateTagName(std::string_view name);

// The choice from the `wallpaper` command's two tag flags. An empty
// `allowedTags` gives the flag's value and no filter; otherwise it is the
// standard Base64 form of a JSON array of tag names, which become the filter
// (repeated names are kept; the flag is not used).
Result<WallpaperInstanceTags> WallpaperInstanceTagsFromCliArguments(bool allTags, const std::string& allowedTags);

}  // namespace morvath::agent::wallpaper
