// The errors of file operations, shaped alike on every implementation of the
// file-system interface: an operation and a path around a system error that
// carries the Windows error code (Common/syserror).
#pragma once

#include <string_view>

#include "Types/error.h"

namespace morvath::common::fs {

// "op path: cause", keeping cause.
Error PathError(std::string_view op, std::string_view path, const Error& cause);
// True when err itself, or an error it directly carries, means "does not
// exist"; an error wrapped further is not looked into.
bool IsNotExistError(const Error& err);

}  // namespace morvath::common::fs
