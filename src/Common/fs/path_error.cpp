#include "Common/fs/path_error.h"

#include <optional>

namespace morvath::fs {

namespace {

bool NotFoundCode(std::optional<uint32_t> code) {
  return code && (*code == kErrorFileNotFound || *code == kErrorPathNotFound);
}

// Error only answers through its causes as well; these keep to the facts that
// the error itself carries.
bool OwnNotExist(const Error& e) {
  bool viaCause = false;
  std::optional<uint32_t> causeCode;
  for (const auto& c : e.Causes()) {
    viaCause = viaCause || c->IsNotExist();
    if (!causeCode) causeCode = c->Code();
  }
  if (e.IsNotExist() && !viaCause) return true;
  auto code = e.Code();
  return NotFoundCode(code) && code != causeCode;
}

}  // namespace

Error SystemError(uint32_t code, std::string text) {
  Error e = Error::WithCode(std::move(text), code);
  e.SetKind("syscall.Errno");
  if (code == kErrorFileNotFound || code == kErrorPathNotFound) e.SetNotExist();
  return e;
}

std::string StandardErrorText(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorFileExists: return "The file exists.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorDirNotEmpty: return "The directory is not empty.";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    case kErrorDirectory: return "The directory name is invalid.";
    default: return "Windows error " + std::to_string(code) + ".";
  }
}

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  Error e = Error::Wrap(std::string(op) + " " + std::string(path) + ": " + cause.Message(), cause);
  e.SetKind("*fs.PathError");
  return e;
}

bool IsNotExistError(const Error& err) {
  if (OwnNotExist(err)) return true;
  for (const auto& c : err.Causes())
    if (OwnNotExist(*c)) return true;
  return false;
}

}  // namespace morvath::fs
