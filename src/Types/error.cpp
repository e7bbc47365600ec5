/*
 * Builds error values and answers questions about their tree of causes. The factories each set one
 * fact on a new Error, and AddCause attaches a copy of another error. The queries walk the tree
 * depth first, checking an error's own fact before those of its causes, in the order the causes
 * were added.
 */
#include "Types/error.h"

namespace morvath {

Error Error::Wrap(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.AddCause(cause);
  return e;
}

Error Error::WithCode(std::string message, uint32_t code) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

Error Error::NotExist(std::string message) {
  Error e(std::move(message));
  e.notExist_ = true;
  return e;
}

Error& Error::AddCause(const Error& cause) {
  causes_.push_back(std::make_shared<const Error>(cause));
  return *this;
}

// Only the first code met is returned. With no own code and causes carrying 5 and then 2, the
// result is 5, although HasCode(2) is still true.
std::optional<uint32_t> Error::Code() const {
  if (code_) return code_;
  for (const auto& c : causes_)
    if (auto code = c->Code()) return code;
  return std::nullopt;
}

bool Error::HasCode(uint32_t code) const {
  return Any([code](const Error& e) { return e.code_ && *e.code_ == code; });
}

bool Error::IsNotExist() const {
  return Any([](const Error& e) { return e.notExist_; });
}

std::optional<int> Error::ExitCode() const {
  if (exitCode_) return exitCode_;
  for (const auto& c : causes_)
    if (auto code = c->ExitCode()) return code;
  return std::nullopt;
}

}  // namespace morvath
