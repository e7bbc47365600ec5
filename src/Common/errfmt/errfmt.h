#pragma once

#include <string_view>

#include "Types/error.h"

namespace morvath::common::errfmt {

// Adds "message: err" as a new line to the accumulated error; one failure per
// line, oldest first. No err leaves the accumulation as it is.
MaybeError AppendToErr(MaybeError accumulated, std::string_view message, const MaybeError& err);

}  // namespace morvath::common::errfmt
