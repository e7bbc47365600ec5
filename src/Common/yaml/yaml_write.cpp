// The writer of documents: values and nodes as YAML text.
#include "Common/yaml/yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "Common/text/utf.h"
#include "Common/yaml/detail.h"
#include "Types/format.h"

namespace morvath::common::yaml {

namespace {

using detail::IsAlnum;
using detail::IsHex;

// ---------------------------------------------------------------- writing
//
// Our own writer rather than yaml-cpp's emitter, whose layout it keeps: the
// emitter writes U+FFFE, U+FFFF and other noncharacters as U+FFFD, and a plain
// text beginning with "--- " at the start of a line, which reads back as a
// document marker. A scalar is written plain only when it reads back with the
// same text, otherwise double-quoted with escapes.

bool IsBlankOrBreakAt(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
}

// Code points that a double-quoted text writes as an escape: the C0 and C1
// controls, DEL, the no-break space, the byte-order mark, the Unicode line and
// paragraph separators (line breaks to a YAML 1.1 reader) and the two
// noncharacters outside YAML's printable set.
bool Escaped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFFFE || cp == 0xFFFF;
}

// Whether a text written plain in block context reads back as the same text
// (however it then resolves).
bool PlainKeepsText(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  const char first = s[0];
  if (first == ' ' || first == '\t' || kIndicators.find(first) != std::string_view::npos) return false;
  if ((first == '-' || first == '?' || first == ':') && IsBlankOrBreakAt(s, 1)) return false;
  // Document markers at the start of a line.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.back() == ' ') return false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == ':' && IsBlankOrBreakAt(s, i + 1)) return false;
    if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
    char32_t cp;
    if (!text::NextUtf8(s, i, cp) || Escaped(cp)) return false;
  }
  return true;
}

// Whether a text written plain reads back as this text, and as text.
bool CanBePlain(const std::string& s) { return PlainKeepsText(s) && ResolvePlain(s).IsString(); }

void AppendEscape(std::string& out, char32_t cp) {
  int digits;
  if (cp <= 0xFF) {
    out += "\\x";
    digits = 2;
  } else if (cp <= 0xFFFF) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int d = digits - 1; d >= 0; --d) out += HexDigit(static_cast<unsigned>(cp >> (4 * d)));
}

}  // namespace

namespace detail {

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!text::NextUtf8(s, i, cp)) cp = 0xFFFD;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (Escaped(cp)) AppendEscape(out, cp);
        else text::AppendUtf8(out, cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace detail

namespace {

using detail::DoubleQuoted;

// A text as a mapping key.
std::string KeyText(const std::string& s) { return CanBePlain(s) ? s : DoubleQuoted(s); }

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = FloatString(d);
  // Keep it a float when read back.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

bool IsPlainTag(std::string_view tag) { return tag.empty() || tag == "?"; }

// The written form of an explicit tag: "!!x" for the core schema's, "!x" for
// a local one, otherwise verbatim ("!<...>"); empty when it has none.
std::string TagText(std::string_view tag) {
  constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
  auto simple = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '-' || IsAlnum(c); });
  };
  if (tag.starts_with(kCorePrefix) && simple(tag.substr(kCorePrefix.size()))) return "!!" + std::string(tag.substr(kCorePrefix.size()));
  if (tag.starts_with("!") && simple(tag.substr(1))) return std::string(tag);
  static constexpr std::string_view kUriMarks = "-;/?:@&=+$,_.!~*'()[]#";
  for (size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (c == '%') {
      if (i + 2 >= tag.size() || !IsHex(tag[i + 1]) || !IsHex(tag[i + 2])) return "";
      i += 2;
    } else if (!IsAlnum(c) && kUriMarks.find(c) == std::string_view::npos) {
      return "";
    }
  }
  return tag.empty() ? "" : "!<" + std::string(tag) + ">";
}

// YAML allows implicit keys up to 1024 characters; longer ones are written
// as explicit keys ("? key" and ": value" on the next line).
inline constexpr size_t kMaxImplicitKey = 1024;

class Writer {
 public:
  Result<std::string> Document(const Node& n) {
    if (IsBlock(n)) {
      if (std::string props = Properties(n); !props.empty()) out_ += props + '\n';
      Collection(n, 0);
    } else {
      out_ += Inline(n);
    }
    if (error_) return Fail(*error_);
    out_ += '\n';
    return std::move(out_);
  }

 private:
  void NewLine(int indent) {
    out_ += '\n';
    out_.append(static_cast<size_t>(indent), ' ');
  }

  bool IsAlias(const Node& n) const { return n.alias != 0 && anchorNames_.contains(n.alias); }

  bool IsBlock(const Node& n) const {
    return !IsAlias(n) && ((n.IsSequence() && !n.items.empty()) || (n.IsMapping() && !n.members.empty()));
  }

  // The anchor and the tag that go before a node, the anchor noted as
  // written. A scalar's "!" is its quotes.
  std::string Properties(const Node& n) {
    std::string props;
    if (n.anchor != 0) {
      auto [it, added] = anchorNames_.try_emplace(n.anchor, "a" + std::to_string(anchorNames_.size() + 1));
      props = "&" + it->second;
    }
    if (IsPlainTag(n.tag) || (n.tag == "!" && !n.IsSequence() && !n.IsMapping())) return props;
    std::string tag = n.tag == "!" ? "!" : TagText(n.tag);
    if (tag.empty()) {
      if (!error_) error_ = Error(Sprintf("yaml: line %d, column %d: the tag has no written form", n.line, n.column));
      return props;
    }
    return props.empty() ? tag : props + " " + tag;
  }

  // A scalar, an alias, or an empty collection in flow form, with its
  // properties.
  std::string Inline(const Node& n) {
    if (IsAlias(n)) return "*" + anchorNames_.at(n.alias);
    std::string body;
    if (n.IsNull()) body = "null";
    else if (n.IsSequence()) body = "[]";
    else if (n.IsMapping()) body = "{}";
    else if (n.tag != "!" && PlainKeepsText(n.text)) body = n.text;
    // A plain scalar that cannot be written plain is text, except the empty
    // one, which is null.
    else if (IsPlainTag(n.tag) && n.text.empty()) body = "null";
    else body = DoubleQuoted(n.text);
    const std::string props = Properties(n);
    return props.empty() ? body : props + " " + body;
  }

  // What follows a "-" or a ":": a scalar on the same line; a collection
  // below, indented, or compact (starting on the same line) where allowed
  // and nothing goes before it.
  void After(const Node& v, int indent, bool compactMapping, bool compactSequence) {
    if (!IsBlock(v)) {
      out_ += ' ' + Inline(v);
      return;
    }
    const std::string props = Properties(v);
    if (!props.empty()) out_ += ' ' + props;
    if (props.empty() && (v.IsMapping() ? compactMapping : compactSequence)) out_ += ' ';
    else NewLine(indent);
    Collection(v, indent);
  }

  // Starts where its first key or hyphen goes.
  void Collection(const Node& n, int indent) {
    if (n.IsMapping()) Mapping(n, indent);
    else Sequence(n, indent);
  }

  void Mapping(const Node& n, int indent) {
    bool first = true;
    for (const auto& [k, v] : n.members) {
      if (!first) NewLine(indent);
      first = false;
      const std::string key = KeyText(k);
      if (key.size() > kMaxImplicitKey) {
        out_ += "? " + key;
        NewLine(indent);
        out_ += ':';
        After(v, indent + 2, true, true);
      } else {
        out_ += key + ':';
        After(v, indent + 2, false, false);
      }
    }
  }

  void Sequence(const Node& n, int indent) {
    bool first = true;
    for (const auto& v : n.items) {
      if (!first) NewLine(indent);
      first = false;
      out_ += '-';
      // A mapping's keys lined up under the first one, which follows the hyphen.
      After(v, indent + 2, true, false);
    }
  }

  std::string out_;
  std::unordered_map<size_t, std::string> anchorNames_;  // written anchors
  std::optional<Error> error_;
};

}  // namespace

Node ToNode(const Value& value) {
  Node n;
  n.tag = "?";
  switch (value.kind()) {
    case Value::Kind::kNull: break;
    case Value::Kind::kBool:
      n.kind = Node::Kind::kScalar;
      n.text = value.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
      n.kind = Node::Kind::kScalar;
      n.text = std::to_string(value.AsInt());
      break;
    case Value::Kind::kUint:
      n.kind = Node::Kind::kScalar;
      n.text = std::to_string(value.AsUint());
      break;
    case Value::Kind::kFloat:
      n.kind = Node::Kind::kScalar;
      n.text = FloatText(value.AsFloat());
      break;
    case Value::Kind::kString:
      n.kind = Node::Kind::kScalar;
      n.text = value.AsString();
      if (!CanBePlain(n.text)) n.tag = "!";
      break;
    case Value::Kind::kArray:
      n.kind = Node::Kind::kSequence;
      n.items.reserve(value.AsArray().size());
      for (const auto& v : value.AsArray()) n.items.push_back(ToNode(v));
      break;
    case Value::Kind::kObject:
      n.kind = Node::Kind::kMapping;
      n.members.reserve(value.AsObject().size());
      for (const auto& [k, v] : value.AsObject()) n.members.emplace_back(k, ToNode(v));
      break;
  }
  return n;
}

Result<std::string> WriteNode(const Node& node) { return Writer().Document(node); }

Result<std::string> Write(const Value& value) { return WriteNode(ToNode(value)); }

bool SameContent(const Node& a, const Node& b) {
  auto tag = [](const Node& n) { return n.tag.empty() ? std::string("?") : n.tag; };
  if (a.kind != b.kind || a.text != b.text) return false;
  if (tag(a) != tag(b)) {
    const bool plainAndQuoted = (tag(a) == "?" && tag(b) == "!") || (tag(a) == "!" && tag(b) == "?");
    if (!a.IsScalar() || !plainAndQuoted || !ResolvePlain(a.text).IsString()) return false;
  }
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!SameContent(a.items[i], b.items[i])) return false;
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first || !SameContent(a.members[i].second, b.members[i].second)) return false;
  }
  return true;
}

}  // namespace morvath::common::yaml
