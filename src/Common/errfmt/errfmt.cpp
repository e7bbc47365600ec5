/*
 * Each failure is wrapped so its code stays reachable; joining makes a fresh error whose two
 * causes are the earlier accumulation and the new failure.
 */
#include "Common/errfmt/errfmt.h"

#include <string>

namespace morvath::common::errfmt {

MaybeError AppendToErr(MaybeError accumulated, std::string_view message, const MaybeError& err) {
  if (!err) return accumulated;
  Error added = Error::Wrap(std::string(message) + ": " + err->Message(), *err);
  if (!accumulated) return added;
  Error joined(accumulated->Message() + "\n" + added.Message());
  joined.AddCause(*accumulated).AddCause(added);
  return joined;
}

}  // namespace morvath::common::errfmt
