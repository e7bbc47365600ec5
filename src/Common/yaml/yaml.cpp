#include "Common/yaml/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>

#include "Common/text/utf.h"
#include "Common/yaml/depth_scan.h"
#include "Types/format.h"

namespace morvath::common::yaml {

namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

std::string Where(std::string_view source, int line, int column) {
  std::string out = "yaml: ";
  if (!source.empty()) out += std::string(source) + ": ";
  if (line > 0) out += Sprintf("line %d, column %d: ", line, column);
  return out;
}

// Where a scalar's own text begins, from where the reader marks the node:
// past its tag and anchor, and the blanks, line breaks and comments around
// them.
size_t ScalarBodyStart(std::string_view text, size_t pos) {
  auto blank = [&](size_t at) { return text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'; };
  size_t i = pos;
  while (i < text.size()) {
    if (blank(i)) {
      ++i;
    } else if (text[i] == '!' || text[i] == '&') {  // a tag or an anchor
      while (i < text.size() && !blank(i)) ++i;
    } else if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      break;
    }
  }
  return i;
}

// Just past the closing quote of the quoted scalar that opens at `open`;
// npos when the text ends inside it.
size_t QuotedEnd(std::string_view text, size_t open) {
  const char quote = text[open];
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;  // the escaped character, a line break included
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' stands for one quote
      } else {
        return i + 1;
      }
    }
  }
  return std::string_view::npos;
}

// Thrown from the event handler to stop the parser; caught in ParseNode.
struct BuildError {
  int line;
  int column;
  std::string message;
};

// Builds the node tree from the parser's events without recursion, keeping
// anchors for aliases and counting every node made (aliases copy theirs).
class Builder : public YAML::EventHandler {
 public:
  // text: what the parser reads, for the positions of its marks.
  explicit Builder(std::string_view text) : text_(text) {}

  Node TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n = Make(mark, Node::Kind::kNull);
    n.tag = "?";
    Complete(std::move(n), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw BuildError{mark.line + 1, mark.column + 1, "alias of an unfinished or unknown anchor"};
    Count(mark, Size(it->second));
    Node copy = it->second;
    copy.alias = anchor;
    Complete(std::move(copy), 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n = Make(mark, Node::Kind::kScalar);
    n.tag = tag;
    if (tag != "?") CheckQuoteCloses(mark);
    n.text = text::IsValidUtf8(value) ? value : RepairEscapes(mark, value);
    Complete(std::move(n), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, Node::Kind::kSequence, tag, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, Node::Kind::kMapping, tag, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Node node;
    YAML::anchor_t anchor = 0;
    bool haveKey = false;
    std::string key;
    int keyLine = 0;
    int keyColumn = 0;
    // A mapping's keys with their lines: a repeated key is found without
    // walking the keys before it (a walk makes a large mapping quadratic).
    std::unordered_map<std::string, int> keyLines;
  };

  // yaml-cpp takes a quoted scalar that the input ends inside (right after
  // a line break) for a closed one, and the rest of the document becomes its
  // text. The scalar starts at the mark, after its tag and anchor if any; a
  // quoted one must find its closing quote in the text.
  void CheckQuoteCloses(const YAML::Mark& mark) {
    if (mark.pos < 0) return;
    const size_t open = ScalarBodyStart(text_, static_cast<size_t>(mark.pos));
    if (open >= text_.size() || (text_[open] != '"' && text_[open] != '\'')) return;  // a block scalar or "! text"
    const char quote = text_[open];
    if (QuotedEnd(text_, open) != std::string_view::npos) return;
    auto [line, column] = Position(open);
    throw BuildError{line, column,
                     Sprintf("the %s-quoted scalar that starts here is never closed", quote == '"' ? "double" : "single")};
  }

  // 1-based line and column (in bytes) of a position in the text.
  std::pair<int, int> Position(size_t pos) const {
    const size_t lineStart = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
    const size_t from = lineStart == std::string_view::npos || pos == 0 ? 0 : lineStart + 1;
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(from), '\n');
    return {static_cast<int>(line), static_cast<int>(pos - from + 1)};
  }

  // yaml-cpp turns the escapes \N and \_ of a double-quoted scalar into the
  // single bytes 0x85 and 0xA0 instead of the UTF-8 of U+0085 and U+00A0.
  // Everything else in a scalar of valid input is whole UTF-8 sequences, so
  // such a byte stands where a sequence would start.
  static std::string RepairEscapes(const YAML::Mark& mark, const std::string& value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size();) {
      const size_t start = i;
      char32_t cp;
      if (text::NextUtf8(value, i, cp)) {
        out.append(value, start, i - start);
        continue;
      }
      const auto b = static_cast<unsigned char>(value[start]);
      if (b != 0x85 && b != 0xA0) throw BuildError{mark.line + 1, mark.column + 1, "invalid UTF-8 in a scalar"};
      text::AppendUtf8(out, b);
    }
    return out;
  }

  static size_t Size(const Node& n) {
    size_t s = 1;
    for (const auto& i : n.items) s += Size(i);
    for (const auto& [k, v] : n.members) s += Size(v);
    return s;
  }

  void Count(const YAML::Mark& mark, size_t n) { Count(mark.line + 1, mark.column + 1, n); }
  void Count(int line, int column, size_t n) {
    nodes_ += n;
    if (nodes_ > kMaxNodes) {
      throw BuildError{line, column,
                       Sprintf("document has more than %d nodes (aliases expanded)", static_cast<int64_t>(kMaxNodes))};
    }
  }

  Node Make(const YAML::Mark& mark, Node::Kind kind) {
    Count(mark, 1);
    Node n;
    n.kind = kind;
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    return n;
  }

  void Open(const YAML::Mark& mark, Node::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      throw BuildError{mark.line + 1, mark.column + 1, Sprintf("nesting deeper than %d levels", kMaxDepth)};
    }
    Frame f;
    f.node = Make(mark, kind);
    f.node.tag = tag;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.node.IsMapping() && f.haveKey) {
      Node empty;
      empty.keyLine = f.keyLine;
      empty.keyColumn = f.keyColumn;
      f.node.members.emplace_back(std::move(f.key), std::move(empty));
    }
    Complete(std::move(f.node), f.anchor);
  }

  void Complete(Node n, YAML::anchor_t anchor) {
    if (anchor != 0) {
      // The copy kept for aliases counts too: anchors nested around a large
      // node would otherwise copy it once per level without any alias.
      Count(n.line, n.column, Size(n));
      n.anchor = anchor;
      anchors_[anchor] = n;
    }
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& top = stack_.back();
    if (top.node.IsSequence()) {
      top.node.items.push_back(std::move(n));
      return;
    }
    if (!top.haveKey) {
      if (!n.IsScalar() && !n.IsNull()) throw BuildError{n.line, n.column, "a mapping key must be a scalar"};
      if (auto [it, added] = top.keyLines.try_emplace(n.text, n.line); !added) {
        throw BuildError{n.line, n.column, Sprintf("mapping key already defined at line %d", it->second)};
      }
      top.key = n.text;
      top.keyLine = n.line;
      top.keyColumn = n.column;
      top.haveKey = true;
      return;
    }
    n.keyLine = top.keyLine;
    n.keyColumn = top.keyColumn;
    top.node.members.emplace_back(std::move(top.key), std::move(n));
    top.key.clear();
    top.haveKey = false;
  }

  std::string_view text_;
  Node root_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Node> anchors_;
  size_t nodes_ = 0;
};

// The library's own message without what some of them add after ": " (the
// character of an unknown escape, the code point of an invalid one): every
// error is logged, and a password may stand anywhere in a configuration.
std::string LibraryMessage(const std::string& message) { return message.substr(0, message.find(": ")); }

// YAML text holds no NUL character (it is outside the printable set).
std::optional<Error> NulError(std::string_view text, std::string_view source) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t lineStart = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const size_t from = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(from), '\n'));
  return Error(Where(source, line, static_cast<int>(at - from + 1)) + "the text holds a NUL character");
}

// The input as UTF-8: a UTF-16 byte-order mark selects UTF-16 (strictly
// decoded); a UTF-8 one is dropped.
Result<std::string> AsUtf8(std::string_view text, std::string_view source) {
  auto bad = [&](std::string_view what) { return Error(Where(source, 0, 0) + std::string(what)); };
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    bool big = text[0] == '\xFE';
    std::string_view body = text.substr(2);
    if (body.size() % 2 != 0) return Fail(bad("invalid UTF-16: odd number of bytes"));
    std::u16string units;
    units.reserve(body.size() / 2);
    for (size_t i = 0; i < body.size(); i += 2) {
      auto b0 = static_cast<unsigned char>(body[i]);
      auto b1 = static_cast<unsigned char>(body[i + 1]);
      units.push_back(static_cast<char16_t>(big ? (b0 << 8) | b1 : (b1 << 8) | b0));
    }
    auto utf8 = morvath::common::text::Utf16ToUtf8(units);
    if (!utf8) return Fail(bad("invalid UTF-16 text"));
    if (auto nul = NulError(*utf8, source)) return Fail(*nul);
    return *utf8;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Before the UTF-8 check: NUL bytes are valid UTF-8, and yaml-cpp would
  // take text that starts with them for UTF-16 or UTF-32.
  if (auto nul = NulError(text, source)) return Fail(*nul);
  if (!morvath::common::text::IsValidUtf8(text)) {
    // Name the line of the first bad byte so that it can be found.
    size_t lo = 0, hi = text.size();  // text[0, lo) valid, text[0, hi) not
    while (hi - lo > 1) {
      size_t mid = lo + (hi - lo) / 2;
      // A prefix may end inside a valid multi-byte sequence: it counts as
      // valid when one of the last four cuts is.
      bool ok = false;
      for (size_t cut = mid; cut + 4 > mid && !ok; --cut) {
        ok = morvath::common::text::IsValidUtf8(text.substr(0, cut));
        if (cut == 0) break;
      }
      if (ok) lo = mid; else hi = mid;
    }
    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(lo), '\n'));
    return Fail(Error(Where(source, line, 1) + "invalid UTF-8 text"));
  }
  return std::string(text);
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
  if (ec == std::errc::result_out_of_range) return Value::Float(std::strtod(std::string(s).c_str(), nullptr));
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (!neg) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value::Int(static_cast<int64_t>(u));
    return Value::Uint(u);
  }
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value::Int(-static_cast<int64_t>(u));
  if (u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return Value::Int(std::numeric_limits<int64_t>::min());
  return Value::Float(-static_cast<double>(u));
}

std::optional<Value> ParseFloat(std::string_view s) {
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

Result<Value> ScalarValue(const Node& n) {
  if (n.tag == "?" || n.tag.empty()) return ResolvePlain(n.text);
  if (n.tag == "!" || n.tag == kTagStr) return Value::String(n.text);
  auto wrong = [&](std::string_view type) {
    return Error(Sprintf("yaml: line %d, column %d: cannot read the scalar as %s", n.line, n.column, std::string(type)));
  };
  if (n.tag == kTagInt) {
    if (auto v = ParseInteger(n.text); v && !v->IsFloat()) return *v;
    return Fail(wrong("!!int"));
  }
  if (n.tag == kTagFloat) {
    if (auto v = ParseFloat(n.text)) return *v;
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

// A double-quoted text; bytes that are not UTF-8 become U+FFFD.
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

const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

namespace {

bool DefinesAnchor(const Node& n) {
  if (n.alias != 0) return false;
  if (n.anchor != 0) return true;
  for (const auto& item : n.items)
    if (DefinesAnchor(item)) return true;
  for (const auto& [key, value] : n.members)
    if (DefinesAnchor(value)) return true;
  return false;
}

}  // namespace

std::vector<UnreadKey> UnreadKeys(const Node& mapping, std::span<const std::string_view> known) {
  std::vector<UnreadKey> unread;
  for (const auto& [key, value] : mapping.members) {
    if (std::find(known.begin(), known.end(), key) != known.end() || DefinesAnchor(value)) continue;
    unread.push_back({key, value.keyLine, value.keyColumn});
  }
  return unread;
}

std::string Node::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kScalar: return "scalar";
    case Kind::kSequence: return "sequence";
    case Kind::kMapping: return "mapping";
  }
  return "";
}

Result<Node> ParseNode(std::string_view text, std::string_view source) {
  if (text.size() > kMaxDocumentBytes) {
    return Fail(Error(Where(source, 0, 0) + Sprintf("input of %d bytes is larger than the limit of %d bytes",
                                                     static_cast<int64_t>(text.size()),
                                                     static_cast<int64_t>(kMaxDocumentBytes))));
  }
  auto utf8 = AsUtf8(text, source);
  if (!utf8) return Fail(utf8.error());
  if (auto deep = FirstTooDeepFlow(*utf8, kMaxDepth)) {
    return Fail(Error(Where(source, deep->line, deep->column) + Sprintf("nesting deeper than %d levels", kMaxDepth)));
  }
  try {
    std::istringstream in(*utf8);
    YAML::Parser parser(in);
    Builder builder(*utf8);
    if (!parser.HandleNextDocument(builder)) return Node{};
    return builder.TakeRoot();
  } catch (const BuildError& e) {
    return Fail(Error(Where(source, e.line, e.column) + e.message));
  } catch (const YAML::Exception& e) {
    return Fail(Error(Where(source, e.mark.line + 1, e.mark.column + 1) + LibraryMessage(e.msg)));
  } catch (const std::exception& e) {
    return Fail(Error(Where(source, 0, 0) + e.what()));
  }
}

Value ResolvePlain(std::string_view s) {
  if (IsNullText(s)) return Value();
  if (auto b = ParseBool(s)) return *b;
  if (auto i = ParseInteger(s)) return *i;
  if (auto f = ParseFloat(s)) return *f;
  return Value::String(std::string(s));
}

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
  return Value();
}

Result<Value> Parse(std::string_view text, std::string_view source) {
  auto node = ParseNode(text, source);
  if (!node) return Fail(node.error());
  auto v = ToValue(*node);
  if (!v && !source.empty()) return Fail(Error(std::string(source) + ": " + v.error().Message()));
  return v;
}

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

namespace {

// The lines of a text, by their starts; a line's break ends it.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  size_t Count() const { return starts_.size(); }
  size_t Start(size_t line) const { return line < starts_.size() ? starts_[line] : text_.size(); }
  std::string_view Line(size_t line) const {
    const size_t from = Start(line);
    return text_.substr(from, Start(line + 1) - from);
  }
  // Blanks before the line's first other character; npos for a line of
  // blanks, tabs and a line break alone.
  static size_t Indent(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string_view::npos;
    const size_t spaces = line.find_first_not_of(' ');
    return spaces;
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

// The first line after `from` that belongs no longer to a block node whose
// lines are indented by at least `deeper` blanks (a line of the node's
// parent, a document marker, the end), with the blank lines before it given
// back to what follows. A sequence's items may stand at `deeper - 1` when
// `compactSequence` (a list under a key, its hyphens under the key).
size_t BlockEnd(const Lines& lines, size_t from, size_t deeper, bool compactSequence) {
  size_t end = from + 1;
  size_t lastUsed = from;
  for (; end < lines.Count(); ++end) {
    const std::string_view line = lines.Line(end);
    const size_t indent = Lines::Indent(line);
    if (indent == std::string_view::npos) continue;
    if (indent < deeper) {
      const bool item = compactSequence && indent + 1 == deeper && line.size() > indent && line[indent] == '-' &&
                        (line.size() == indent + 1 || line[indent + 1] == ' ' || line[indent + 1] == '\r' ||
                         line[indent + 1] == '\n');
      if (!item) break;
    }
    lastUsed = end;
  }
  return lastUsed + 1;
}

// Only blanks and sequence hyphens before `column` (0-based) on the line:
// the block mapping's key starts the line's content.
bool StartsTheLine(std::string_view line, size_t column) {
  if (column > line.size()) return false;
  for (size_t i = 0; i < column; ++i) {
    if (line[i] == ' ') continue;
    if (line[i] == '-' && i + 1 < line.size() && line[i + 1] == ' ') continue;
    return false;
  }
  return true;
}

// Where the colon after a key that starts at `at` of the line ends; npos
// when the key and its colon are not on that line.
size_t AfterColon(std::string_view line, size_t at) {
  size_t i = at;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
    const char quote = line[i];
    for (++i; i < line.size(); ++i) {
      if (quote == '"' && line[i] == '\\') {
        ++i;
      } else if (line[i] == quote) {
        if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') ++i;
        else break;
      }
    }
    if (i >= line.size()) return std::string_view::npos;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == ':') return i + 1;
    return std::string_view::npos;
  }
  for (; i < line.size(); ++i) {
    if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' || line[i + 1] == '\r' ||
                           line[i + 1] == '\n')) {
      return i + 1;
    }
    if (line[i] == '#' && i > at && (line[i - 1] == ' ' || line[i - 1] == '\t')) break;
  }
  return std::string_view::npos;
}

struct Splice {
  size_t from = 0;
  size_t to = 0;
  std::string text;
};

// Where a scalar of ParseNode(text) stands in the text: from its own first
// character (past its anchor and tag) to just past its closing quote, its
// last character on the line, or the line break of a block scalar's last
// line. nullopt where that is not certain: a plain scalar that does not
// stand whole on one line, a block scalar that is not a member's value
// whose key starts its line.
struct ScalarPlace {
  size_t from = 0;
  size_t to = 0;
  bool block = false;
};
std::optional<ScalarPlace> ScalarSpan(std::string_view text, const Lines& lines, const Node& n) {
  if (!n.IsScalar() || n.line < 1 || n.column < 1 || static_cast<size_t>(n.line) > lines.Count()) return std::nullopt;
  const size_t mark = lines.Start(static_cast<size_t>(n.line - 1)) + static_cast<size_t>(n.column - 1);
  if (mark > text.size()) return std::nullopt;
  const size_t at = ScalarBodyStart(text, mark);
  if (at >= text.size()) return std::nullopt;
  const char c = text[at];
  if (c == '"' || c == '\'') {
    const size_t end = QuotedEnd(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    return ScalarPlace{at, end, false};
  }
  if (c == '|' || c == '>') {
    if (n.keyLine < 1 || n.keyColumn < 1 || static_cast<size_t>(n.keyLine) > lines.Count()) return std::nullopt;
    const size_t keyIndent = static_cast<size_t>(n.keyColumn - 1);
    if (!StartsTheLine(lines.Line(static_cast<size_t>(n.keyLine - 1)), keyIndent)) return std::nullopt;
    const size_t header = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    // Its lines stand deeper than its key.
    return ScalarPlace{at, lines.Start(BlockEnd(lines, header, keyIndent + 1, false)), true};
  }
  if (text.compare(at, n.text.size(), n.text) != 0) return std::nullopt;
  size_t end = at + n.text.size(), after = end;
  while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
  if (after < text.size() && std::string_view("\r\n#,]}").find(text[after]) == std::string_view::npos) return std::nullopt;
  return ScalarPlace{at, end, false};
}

// The UTF-16 bytes of UTF-8 text, in either byte order.
Result<std::string> Utf16Bytes(std::string_view utf8, bool big) {
  auto units = morvath::common::text::Utf8ToUtf16(utf8);
  if (!units) return Fail(units.error());
  std::string bytes;
  bytes.reserve(units->size() * 2);
  for (char16_t u : *units) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    bytes += big ? hi : lo;
    bytes += big ? lo : hi;
  }
  return bytes;
}

}  // namespace

Result<std::string> SetMembers(std::string_view text, std::string_view key, const std::vector<MemberPlace>& places,
                               const Value& value, const std::vector<const Node*>& cleared) {
  auto utf8 = AsUtf8(text, {});
  if (!utf8) return Fail(utf8.error());
  auto written = Write(value);
  if (!written) return Fail(written.error());
  const bool block = (value.IsObject() && !value.AsObject().empty()) || (value.IsArray() && !value.AsArray().empty());
  const Lines lines(*utf8);
  auto refuse = [](const MemberPlace& p) {
    return Error(Sprintf("yaml: line %d, column %d: the mapping is not written one member a line", p.line, p.column));
  };
  // The value as it follows a key's colon on a line indented by `indent`.
  auto valueText = [&](size_t indent, bool crlf) {
    std::string out;
    const std::string pad(indent + 2, ' ');
    std::string_view rest = *written;
    if (!block) out += ' ';
    else out += crlf ? "\r\n" : "\n";
    bool first = !block;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      if (!first) out += pad;
      first = false;
      out += rest.substr(0, nl);
      out += crlf ? "\r\n" : "\n";
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return out;
  };
  std::vector<Splice> splices;
  for (const auto& p : places) {
    if (p.line < 1 || p.column < 1 || static_cast<size_t>(p.line) > lines.Count()) return Fail(refuse(p));
    const size_t mapLine = static_cast<size_t>(p.line - 1);
    const size_t indent = static_cast<size_t>(p.column - 1);
    if (!StartsTheLine(lines.Line(mapLine), indent)) return Fail(refuse(p));
    const bool crlf = lines.Line(mapLine).ends_with("\r\n");
    if (p.value != nullptr) {
      if (p.value->keyLine < p.line || p.value->keyColumn != p.column) return Fail(refuse(p));
      const size_t keyLine = static_cast<size_t>(p.value->keyLine - 1);
      const std::string_view line = lines.Line(keyLine);
      if (!StartsTheLine(line, indent)) return Fail(refuse(p));
      const size_t colon = AfterColon(line, indent);
      if (colon == std::string_view::npos) return Fail(refuse(p));
      const size_t end = BlockEnd(lines, keyLine, indent + 1, p.value->IsSequence());
      splices.push_back({lines.Start(keyLine) + colon, lines.Start(end), valueText(indent, crlf)});
    } else {
      const size_t end = BlockEnd(lines, mapLine, indent, false);
      std::string add;
      // The last line may lack its break.
      if (lines.Start(end) == utf8->size() && !utf8->empty() && utf8->back() != '\n') add += crlf ? "\r\n" : "\n";
      add += std::string(indent, ' ') + std::string(key) + ':' + valueText(indent, crlf);
      splices.push_back({lines.Start(end), lines.Start(end), std::move(add)});
    }
  }
  for (const Node* n : cleared) {
    auto span = ScalarSpan(*utf8, lines, *n);
    if (!span) {
      return Fail(Error(Sprintf("yaml: line %d, column %d: the scalar is not written on one line or as a member's block",
                                n->line, n->column)));
    }
    std::string empty = "\"\"";
    if (span->block) empty += utf8->substr(0, span->to).ends_with("\r\n") ? "\r\n" : "\n";
    splices.push_back({span->from, span->to, std::move(empty)});
  }
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.from < b.from; });
  std::string out;
  size_t at = 0;
  for (const auto& s : splices) {
    if (s.from < at) return Fail(Error("yaml: the members to set overlap"));
    out.append(*utf8, at, s.from - at);
    out += s.text;
    at = s.to;
  }
  out.append(*utf8, at);
  // Back in the text's own encoding.
  if (text.starts_with("\xEF\xBB\xBF")) return "\xEF\xBB\xBF" + out;
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    auto bytes = Utf16Bytes(out, text[0] == '\xFE');
    if (!bytes) return Fail(bytes.error());
    return std::string(text.substr(0, 2)) + *bytes;
  }
  return out;
}

std::vector<std::string> Spellings(std::string_view bytes, const Node& root, std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  add(std::string(text));
  const std::string quoted = DoubleQuoted(text);
  add(quoted.substr(1, quoted.size() - 2));
  std::string single;
  for (char c : text) single += c == '\'' ? std::string("''") : std::string(1, c);
  add(std::move(single));
  auto utf8 = AsUtf8(bytes, {});
  if (!utf8) return out;
  const Lines lines(*utf8);
  // Each scalar that holds it, as the document writes it; an alias's copy
  // stands where its anchor is.
  std::vector<const Node*> todo{&root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n->alias != 0) continue;
    if (n->IsScalar() && n->text.find(text) != std::string::npos) {
      if (auto span = ScalarSpan(*utf8, lines, *n)) {
        std::string_view written = std::string_view(*utf8).substr(span->from, span->to - span->from);
        if (!span->block && written.size() >= 2 && (written[0] == '"' || written[0] == '\'')) {
          written = written.substr(1, written.size() - 2);
        }
        add(std::string(written));
      }
    }
    for (const auto& i : n->items) todo.push_back(&i);
    for (const auto& [k, v] : n->members) todo.push_back(&v);
  }
  return out;
}

bool HoldsAnySpelling(std::string_view bytes, const std::vector<std::string>& spellings) {
  auto utf8 = AsUtf8(bytes, {});
  for (const std::string& s : spellings) {
    if (s.empty()) continue;
    if (utf8 && utf8->find(s) != std::string::npos) return true;
    if (bytes.find(s) != std::string_view::npos) return true;
    for (bool big : {false, true}) {
      auto wide = Utf16Bytes(s, big);
      if (wide && bytes.find(*wide) != std::string_view::npos) return true;
    }
  }
  return false;
}

Value SortKeys(const Value& value) {
  if (value.IsArray()) {
    Value::Array a;
    a.reserve(value.AsArray().size());
    for (const auto& e : value.AsArray()) a.push_back(SortKeys(e));
    return Value::MakeArray(std::move(a));
  }
  if (value.IsObject()) {
    Value::Object o;
    o.reserve(value.AsObject().size());
    for (const auto& [k, e] : value.AsObject()) o.emplace_back(k, SortKeys(e));
    std::stable_sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Value::MakeObject(std::move(o));
  }
  return value;
}

}  // namespace morvath::common::yaml
