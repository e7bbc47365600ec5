// JSON text <-> document values (and records through their field lists).
#pragma once

#include <string>
#include <string_view>

#include "Common/record/record_value.h"
#include "Types/error.h"
#include "Types/value.h"

namespace morvath::common::json {

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr int kMaxDepth = 256;

Result<Value> Parse(std::string_view text);
// Compact form when indent is empty; otherwise one member per line, each level
// indented by `indent`.
std::string Write(const Value& v, std::string_view indent = {});

// Appends the text as a JSON string: quoted, with '"', '\\' and the control
// characters escaped; a text that is not valid UTF-8 has U+FFFD for each
// invalid sequence.
void AppendString(std::string& out, std::string_view s);
// The bytes of the text that a reader gets back from AppendString's string:
// s's own when it is valid UTF-8, otherwise those of s with each invalid
// sequence replaced (three bytes for each replacement character).
size_t ReadBackSize(std::string_view s);

template <class T>
Result<T> Decode(std::string_view text, const morvath::common::record::DecodeOptions& opts = {}) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  T out{};
  if (auto s = morvath::common::record::FromValue(*v, out, opts); !s) return Fail(s.error());
  return out;
}

template <class T>
std::string Encode(const T& rec, std::string_view indent = {}) {
  return Write(morvath::common::record::ToValue(rec), indent);
}

}  // namespace morvath::common::json
