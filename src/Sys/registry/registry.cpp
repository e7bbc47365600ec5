/*
 * Makes the shared wrong-type error and tests errors for the access-denied code.
 */
#include "Sys/registry/registry.h"

namespace morvath::sys::registry {

Error UnexpectedTypeError() { return Error("unexpected key value type"); }

bool IsAccessDenied(const Error& err) { return err.HasCode(kErrorAccessDenied); }

}  // namespace morvath::sys::registry
