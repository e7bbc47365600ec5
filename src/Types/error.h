// Errors are values: a message, the causes it wraps, and the facts callers test
// for (a Windows error code, "does not exist", a process exit state).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvath {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new error whose text is `message` and which keeps `cause` for Is/Code.
  static Error Wrap(std::string message, const Error& cause);
  // An error carrying a Windows error code (GetLastError/HRESULT/NTSTATUS value).
  static Error WithCode(std::string message, uint32_t code);
  // An error meaning "the file, key, value or object does not exist".
  static Error NotExist(std::string message);

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // The own code, or the first code found among the causes (depth first).
  std::optional<uint32_t> Code() const;
  bool HasCode(uint32_t code) const;
  bool IsNotExist() const;
  // Exit code of a process that ended unsuccessfully (see the command runner).
  std::optional<int> ExitCode() const;

  // The name of the error's kind, used by "%T".
  const std::string& Kind() const { return kind_; }

  Error& SetCode(uint32_t code) { code_ = code; return *this; }
  Error& SetNotExist(bool v = true) { notExist_ = v; return *this; }
  Error& SetExitCode(int code) { exitCode_ = code; return *this; }
  Error& SetKind(std::string kind) { kind_ = std::move(kind); return *this; }
  Error& AddCause(const Error& cause);

  const std::vector<std::shared_ptr<const Error>>& Causes() const { return causes_; }
  // True when this error or any cause satisfies pred.
  template <class Pred>
  bool Any(Pred&& pred) const {
    if (pred(*this)) return true;
    for (const auto& c : causes_)
      if (c->Any(pred)) return true;
    return false;
  }

 private:
  std::string message_;
  std::string kind_ = "*errors.errorString";
  std::vector<std::shared_ptr<const Error>> causes_;
  std::optional<uint32_t> code_;
  std::optional<int> exitCode_;
  bool notExist_ = false;
};

// A std::expected that cannot be dropped unnoticed: a result nobody looks at
// is an error nobody handles. Where ignoring one is right, the call site says
// why next to a cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}  // NOLINT: implicit, like the base's own copy
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT
};
using Status = Result<void>;
using Unexpected = std::unexpected<Error>;

// "error or none": an error that may be absent.
using MaybeError = std::optional<Error>;

inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace morvath
