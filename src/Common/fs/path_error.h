// The errors of file operations, shaped alike on every implementation of the
// file-system interface: an operation and a path around a system error that
// carries the Windows error code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::fs {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorDirectory = 267;

// A system error with its code and text; "does not exist" for the two
// not-found codes.
Error SystemError(uint32_t code, std::string text);
// The system's own text of the codes above (for implementations that have no
// system to ask).
std::string StandardErrorText(uint32_t code);
// "op path: cause", keeping cause.
Error PathError(std::string_view op, std::string_view path, const Error& cause);
// True when err itself, or an error it directly carries, means "does not
// exist"; an error wrapped further is not looked into.
bool IsNotExistError(const Error& err);

}  // namespace morvath::fs
