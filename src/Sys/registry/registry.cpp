#include "Sys/registry/registry.h"

namespace morvath::registry {

Error SystemError(uint32_t code, std::string text) {
  Error e = Error::WithCode(std::move(text), code);
  e.SetKind("syscall.Errno");
  if (code == kErrorFileNotFound || code == kErrorPathNotFound) e.SetNotExist();
  return e;
}

Error SystemError(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
      return SystemError(code, "The system cannot find the file specified");
    case kErrorPathNotFound:
      return SystemError(code, "The system cannot find the path specified");
    case kErrorAccessDenied:
      return SystemError(code, "Access is denied");
    default:
      return SystemError(code, "error " + std::to_string(code));
  }
}

Error UnexpectedTypeError() { return Error("unexpected key value type"); }

bool IsAccessDenied(const Error& err) { return err.HasCode(kErrorAccessDenied); }

}  // namespace morvath::registry
