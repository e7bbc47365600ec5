/*
 * Turns Windows error codes into Error values, with texts for the codes that portable code needs
 * without a system to ask. StandardText looks a code up in a table sorted by code, or else falls
 * back to a generic text. SystemError attaches the code, the kind and, for codes 2 and 3, the
 * not-exist mark. SyscallError wraps such an error under the name of the call that failed.
 */
#include "Common/syserror/syserror.h"

#include <algorithm>
#include <cstdio>

namespace morvath::common::syserror {

namespace {

// Sorted by code.
constexpr StandardEntry kStandardTexts[] = {
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorSharingViolation, "The process cannot access the file because it is being used by another process."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorFileExists, "The file exists."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorNegativeSeek, "An attempt was made to move the file pointer before the beginning of the file."},
    {kErrorDirNotEmpty, "The directory is not empty."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorDirectory, "The directory name is invalid."},
    {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
    {kErrorServiceDisabled,
     "The service cannot be started, either because it is disabled or because it has no enabled devices associated "
     "with it."},
    {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {kErrorServiceNotActive, "The service has not been started."},
};

}  // namespace

std::span<const StandardEntry> StandardTexts() { return kStandardTexts; }

std::string StandardText(uint32_t code) {
  // This is a binary search, so the table must stay sorted by code with each code once, or lookups
  // miss.
  auto it = std::lower_bound(std::begin(kStandardTexts), std::end(kStandardTexts), code,
                             [](const StandardEntry& e, uint32_t c) { return e.Code < c; });
  // A code between entries, such as 4, lands on the entry for 5, so the code is compared before
  // the text is taken.
  if (it != std::end(kStandardTexts) && it->Code == code) return std::string(it->Text);
  return FallbackText(code);
}

std::string FallbackText(uint32_t code) {
  char buf[40];
  // Codes up to 0xFFFF are written in decimal and larger ones in hex: 112 gives "Windows error
  // 112." and 0x80041002 gives "Windows error 0x80041002.". The longest result, at 25 characters,
  // fits the 40-byte buffer.
  std::snprintf(buf, sizeof buf, code > 0xFFFF ? "Windows error 0x%08X." : "Windows error %u.",
                static_cast<unsigned>(code));
  return buf;
}

bool IsNotFoundCode(uint32_t code) { return code == kErrorFileNotFound || code == kErrorPathNotFound; }

Error SystemError(uint32_t code, std::string text) {
  Error e = Error::WithCode(std::move(text), code);
  e.SetKind("syscall.Errno");
  if (IsNotFoundCode(code)) e.SetNotExist();
  return e;
}

Error StandardError(uint32_t code) { return SystemError(code, StandardText(code)); }

Error SyscallError(std::string_view what, const Error& cause) {
  Error e = Error::Wrap(std::string(what) + ": " + cause.Message(), cause);
  e.SetKind("*os.SyscallError");
  return e;
}

}  // namespace morvath::common::syserror
