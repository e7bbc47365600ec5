#include "Common/fs/path_error.h"

#include <optional>

#include "Common/syserror/syserror.h"

namespace morvath::common::fs {

namespace {

bool NotFoundCode(std::optional<uint32_t> code) { return code && morvath::common::syserror::IsNotFoundCode(*code); }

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

}  // namespace morvath::common::fs
