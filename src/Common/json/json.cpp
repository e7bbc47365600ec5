// The only file that includes nlohmann (it is expensive to compile).
#include "Common/json/json.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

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

// Builds document values straight from the parser's events. A DOM of
// nlohmann's ordered_json first would cost a linear search per key (its
// ordered map is a vector), which makes a large object quadratic.
class ValueBuilder {
 public:
  using Json = nlohmann::json;

  Value TakeRoot() { return std::move(root_); }
  const std::string& ErrorText() const { return error_; }

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value::Bool(b)); }
  bool number_integer(Json::number_integer_t i) { return Add(Value::Int(i)); }
  bool number_unsigned(Json::number_unsigned_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Add(Value::Int(static_cast<int64_t>(u)));
    return Add(Value::Uint(u));
  }
  bool number_float(Json::number_float_t d, const Json::string_t&) { return Add(Value::Float(d)); }
  bool string(Json::string_t& s) { return Add(Value::String(std::move(s))); }
  bool binary(Json::binary_t&) { return Add(Value()); }

  bool start_object(std::size_t) {
    stack_.push_back(Frame{Value::MakeObject(), {}, {}});
    return true;
  }
  bool key(Json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{Value::MakeArray(), {}, {}});
    return true;
  }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  struct Frame {
    Value value;
    std::string key;  // of the member being read
    // Member positions by key, made once the object is no longer small.
    std::unordered_map<std::string, size_t> index;
  };
  // Up to this many members a repeated key is looked for by walking them.
  static constexpr size_t kSmallObject = 8;

  bool Close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(v));
  }

  bool Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.IsArray()) {
      top.value.AsArray().push_back(std::move(v));
      return true;
    }
    // A repeated key keeps its last value, in the place of its first.
    Value::Object& members = top.value.AsObject();
    if (members.size() < kSmallObject) {
      for (auto& [k, m] : members) {
        if (k == top.key) {
          m = std::move(v);
          return true;
        }
      }
    } else {
      if (top.index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
      }
      if (auto [it, added] = top.index.try_emplace(top.key, members.size()); !added) {
        members[it->second].second = std::move(v);
        return true;
      }
    }
    members.emplace_back(std::move(top.key), std::move(v));
    return true;
  }

  Value root_;
  std::vector<Frame> stack_;
  std::string error_;
};

// The escaped bytes of a text that is valid UTF-8: runs that need no escape
// go out whole.
void AppendValidString(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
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
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // A float written without a fraction or an exponent would read back
      // as an integer (-0.0 as the integer 0).
      const std::string text = FloatString(d);
      out += text;
      if (text.find_first_of(".eE") == std::string::npos) out += ".0";
      return;
    }
    case Value::Kind::kString: AppendString(out, v.AsString()); return;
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
        AppendString(out, o[i].first);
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
    ValueBuilder builder;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
      return Fail(Error("invalid JSON: " + builder.ErrorText()));
    }
    return builder.TakeRoot();
  } catch (const std::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what()));
  }
}

namespace {

// A text that is not valid UTF-8 as it is written.
std::string Repaired(std::string_view s) {
  return morvath::common::text::Utf16ToUtf8Lossy(morvath::common::text::Utf8ToUtf16Lossy(s));
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  if (morvath::common::text::IsValidUtf8(s)) {
    AppendValidString(out, s);
  } else {
    AppendValidString(out, Repaired(s));
  }
  out += '"';
}

size_t ReadBackSize(std::string_view s) { return morvath::common::text::IsValidUtf8(s) ? s.size() : Repaired(s).size(); }

std::string Write(const Value& v, std::string_view indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

}  // namespace morvath::common::json
