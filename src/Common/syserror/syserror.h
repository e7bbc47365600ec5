// Windows error codes as errors: the one way to make an Error out of a
// system error code, and the texts Windows gives for the codes that code
// without a system to ask (portable code, the test fakes) needs.
//
// Win32 code asks the running system for the text instead: syserror_win.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::common::syserror {

inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorNegativeSeek = 131;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDisabled = 1058;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;

struct StandardEntry {
  uint32_t Code;
  std::string_view Text;
};

// Every code with a standard text, with the text an English Windows gives
// for it (the message table's text without its line end).
std::span<const StandardEntry> StandardTexts();

// The standard text of a code; FallbackText for a code outside the table.
std::string StandardText(uint32_t code);

// The text for a code the system has no message for: "Windows error 1234.",
// or "Windows error 0x80041002." for a code above 16 bits.
std::string FallbackText(uint32_t code);

// The codes that mean "the file, key, value or object does not exist".
bool IsNotFoundCode(uint32_t code);

// The error of a failed system call: `text` as the message, the code for
// Error::Code/HasCode, "does not exist" for the not-found codes.
Error SystemError(uint32_t code, std::string text);

// SystemError with the standard text.
Error StandardError(uint32_t code);

// "what: cause" around a system error, keeping it (the call that failed,
// where no path names the object).
Error SyscallError(std::string_view what, const Error& cause);

}  // namespace morvath::common::syserror
