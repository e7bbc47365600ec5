// The name a mistyped text most likely meant, for "did you mean" hints.
#pragma once

#include <span>
#include <string_view>

namespace morvath::common::text {

// The name of `names` that `text` differs from only in the case of its
// letters, or else by one edit (a letter added, dropped, changed, or two
// neighbours swapped, case ignored), or by two edits where both are longer
// than four letters; of several, the fewest edits and then the first. Empty
// when none is that near, or when text is itself one of the names. Short
// names are held to one edit because two make most short words alike.
std::string_view NearestName(std::string_view text, std::span<const std::string_view> names);

}  // namespace morvath::common::text
