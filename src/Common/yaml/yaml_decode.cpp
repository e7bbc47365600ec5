// Scalars as the core schema resolves them, and a parsed node as a value.
#include "Common/yaml/yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Common/yaml/detail.h"
#include "Types/format.h"

namespace morvath::common::yaml {

namespace detail {

// Byte tests on ASCII ranges alone, so bytes of UTF-8 sequences never count as digits, hex or
// letters.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace detail

namespace {

using detail::IsAlnum;
using detail::IsDigit;
using detail::IsHex;

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// False on an empty view, so a bare prefix such as "0x" fails both the hex branch and the decimal
// check and resolves to text.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Accepts an optional sign, digits, an optional dot with digits, and an optional exponent, with at
// least one digit before the exponent and one after it. For example, "1." and ".5" pass, while "."
// and "1e" fail.
bool IsFloatText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// A sign is allowed only on decimal text, because the prefixed branches also require s == digits.
// "-0x1F" therefore fails the decimal check and is not an integer. Leading zeros stay decimal, so
// "012" gives 12.
std::optional<Value> ParseInteger(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0o") && AllOf(digits.substr(2), IsOctal) && s == digits) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0x") && AllOf(digits.substr(2), IsHex) && s == digits) {
    base = 16;
    digits.remove_prefix(2);
  } else if (!AllOf(digits, IsDigit)) {
    return std::nullopt;
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // Decimal text too large for uint64, such as 18446744073709551616, is kept as a Float read from
  // the whole text.
  if (ec == std::errc::result_out_of_range) return Value::Float(std::strtod(std::string(s).c_str(), nullptr));
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (!neg) {
    // Values above the int64 maximum become Uint. For example, 18446744073709551615 cannot fit in
    // Int.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value::Int(static_cast<int64_t>(u));
    return Value::Uint(u);
  }
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value::Int(-static_cast<int64_t>(u));
  // For 9223372036854775808, negating it as int64 would overflow, so the minimum is returned
  // directly.
  if (u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return Value::Int(std::numeric_limits<int64_t>::min());
  // Anything more negative than the int64 minimum can only be held as a Float.
  return Value::Float(-static_cast<double>(u));
}

std::optional<Value> ParseFloat(std::string_view s) {
  // Only these exact case spellings count; ".INf" reads as text.
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Value::Float(std::numeric_limits<double>::infinity());
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value::Float(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::Float(std::numeric_limits<double>::quiet_NaN());
  if (!IsFloatText(s)) return std::nullopt;
  return Value::Float(std::strtod(std::string(s).c_str(), nullptr));
}

std::optional<Value> ParseBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  return std::nullopt;
}

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A tag of "?" or empty marks an untagged plain scalar, and "!" marks a quoted or non-specific
// one. Both are read without a forced type.
Result<Value> ScalarValue(const Node& n) {
  if (n.tag == "?" || n.tag.empty()) return ResolvePlain(n.text);
  if (n.tag == "!" || n.tag == kTagStr) return Value::String(n.text);
  auto wrong = [&](std::string_view type) {
    // The message gives only the place and the tag, never the scalar's text.
    return Error(Sprintf("yaml: line %d, column %d: cannot read the scalar as %s", n.line, n.column, std::string(type)));
  };
  if (n.tag == kTagInt) {
    // An integer out of range comes back as Float and is refused here as !!int.
    if (auto v = ParseInteger(n.text); v && !v->IsFloat()) return *v;
    return Fail(wrong("!!int"));
  }
  if (n.tag == kTagFloat) {
    if (auto v = ParseFloat(n.text)) return *v;
    // Reached for text that is not float syntax, such as "0x10", which gives 16.0.
    if (auto v = ParseInteger(n.text)) return Value::Float(v->AsNumber());
    return Fail(wrong("!!float"));
  }
  if (n.tag == kTagBool) {
    if (auto v = ParseBool(n.text)) return *v;
    return Fail(wrong("!!bool"));
  }
  if (n.tag == kTagNull) {
    if (IsNullText(n.text)) return Value();
    return Fail(wrong("!!null"));
  }
  // Any other tag: read the text as a plain scalar.
  return ResolvePlain(n.text);
}

}  // namespace

// The order decides ties: "null" stays null, "true" stays Bool, and "42" becomes Int before
// ParseFloat could take it.
Value ResolvePlain(std::string_view s) {
  if (IsNullText(s)) return Value();
  if (auto b = ParseBool(s)) return *b;
  if (auto i = ParseInteger(s)) return *i;
  if (auto f = ParseFloat(s)) return *f;
  return Value::String(std::string(s));
}

// Converts depth first; the first failing child's error is returned unchanged. Mapping members
// keep their document order.
Result<Value> ToValue(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull: return Value();
    case Node::Kind::kScalar: return ScalarValue(node);
    case Node::Kind::kSequence: {
      Value::Array a;
      a.reserve(node.items.size());
      for (const auto& i : node.items) {
        auto v = ToValue(i);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return Value::MakeArray(std::move(a));
    }
    case Node::Kind::kMapping: {
      Value::Object o;
      o.reserve(node.members.size());
      for (const auto& [k, m] : node.members) {
        auto v = ToValue(m);
        if (!v) return v;
        o.emplace_back(k, std::move(*v));
      }
      return Value::MakeObject(std::move(o));
    }
  }
  // Reached only for a kind outside the four cases above.
  return Value();
}

}  // namespace morvath::common::yaml
