// Text placed into PowerShell statements.
#pragma once

#include <string>
#include <string_view>

namespace morvath::common::text {

// The content of a PowerShell single-quoted literal that reads back as
// `text`: every quote character is written twice. PowerShell also takes the
// typographic single quotes (U+2018 to U+201B) as quotes, so they are doubled
// too; nothing else is special inside such a literal.
std::string PsSingleQuoted(std::string_view text);

}  // namespace morvath::common::text
