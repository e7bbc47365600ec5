// The only file that includes nlohmann (it is expensive to compile).
#include "Common/json/json.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Common/text/utf.h"

namespace morvath::common::json {
namespace {

// Depth of [ and { outside strings; stops early when over the limit.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Value Convert(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return Value();
    case T::boolean: return Value::Bool(j.get<bool>());
    case T::number_integer: return Value::Int(j.get<int64_t>());
    case T::number_unsigned: {
      const auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(u));
      return Value::Uint(u);
    }
    case T::number_float: return Value::Float(j.get<double>());
    case T::string: return Value::String(j.get<std::string>());
    case T::binary: return Value();
    case T::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(Convert(e));
      return Value::MakeArray(std::move(a));
    }
    case T::object: {
      Value v = Value::MakeObject();
      // A repeated key keeps its last value, in the place of its first.
      for (auto it = j.begin(); it != j.end(); ++it) v.Set(it.key(), Convert(it.value()));
      return v;
    }
  }
  return Value();
}

void WriteString(std::string& out, std::string_view s) {
  const std::string valid = morvath::common::text::IsValidUtf8(s) ? std::string(s) : morvath::common::text::Utf16ToUtf8Lossy(morvath::common::text::Utf8ToUtf16Lossy(s));
  out += '"';
  for (unsigned char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void WriteValue(std::string& out, const Value& v, std::string_view indent, int level) {
  auto newline = [&](int lvl) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < lvl; ++i) out += indent;
  };
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Value::Kind::kInt: out += std::to_string(v.AsInt()); return;
    case Value::Kind::kUint: out += std::to_string(v.AsUint()); return;
    case Value::Kind::kFloat: {
      const double d = v.AsFloat();
      out += std::isfinite(d) ? FloatString(d) : "null";
      return;
    }
    case Value::Kind::kString: WriteString(out, v.AsString()); return;
    case Value::Kind::kArray: {
      const auto& a = v.AsArray();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        WriteValue(out, a[i], indent, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      const auto& o = v.AsObject();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        WriteString(out, o[i].first);
        out += indent.empty() ? ":" : ": ";
        WriteValue(out, o[i].second, indent, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail(Error("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth)));
  try {
    auto j = nlohmann::ordered_json::parse(text.begin(), text.end());
    return Convert(j);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what()));
  }
}

std::string Write(const Value& v, std::string_view indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

}  // namespace morvath::common::json
