#include "Common/yaml/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "Common/fmt/format.h"
#include "Common/text/utf.h"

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
    Complete(std::move(copy), 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n = Make(mark, Node::Kind::kScalar);
    n.tag = tag;
    n.text = value;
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
  };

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
    if (f.node.IsMapping() && f.haveKey) f.node.members.emplace_back(std::move(f.key), Node{});
    Complete(std::move(f.node), f.anchor);
  }

  void Complete(Node n, YAML::anchor_t anchor) {
    if (anchor != 0) {
      // The copy kept for aliases counts too: anchors nested around a large
      // node would otherwise copy it once per level without any alias.
      Count(n.line, n.column, Size(n));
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
      for (const auto& [k, v] : top.node.members) {
        if (k == n.text) {
          throw BuildError{n.line, n.column,
                           Sprintf("mapping key %q already defined at line %d", n.text, v.line)};
        }
      }
      top.key = n.text;
      top.haveKey = true;
      return;
    }
    top.node.members.emplace_back(std::move(top.key), std::move(n));
    top.key.clear();
    top.haveKey = false;
  }

  Node root_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Node> anchors_;
  size_t nodes_ = 0;
};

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
    return *utf8;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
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
    return Error(Sprintf("yaml: line %d, column %d: cannot read %q as %s", n.line, n.column, n.text, std::string(type)));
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

bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // The emitter writes a carriage return as it is, and a reader takes a
  // trailing one for a line break: the text would lose it.
  if (s.find('\r') != std::string::npos) return true;
  return !ResolvePlain(s).IsString();
}

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = FloatString(d);
  // Keep it a float when read back.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void Emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out << YAML::Null; break;
    case Value::Kind::kBool: out << v.AsBool(); break;
    case Value::Kind::kInt: out << v.AsInt(); break;
    case Value::Kind::kUint: out << v.AsUint(); break;
    case Value::Kind::kFloat: out << FloatText(v.AsFloat()); break;
    case Value::Kind::kString:
      if (NeedsQuotes(v.AsString())) out << YAML::DoubleQuoted;
      out << v.AsString();
      break;
    case Value::Kind::kArray:
      if (v.AsArray().empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& e : v.AsArray()) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case Value::Kind::kObject:
      if (v.AsObject().empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.AsObject()) {
        out << YAML::Key;
        if (NeedsQuotes(k)) out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        Emit(out, e);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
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
  try {
    std::istringstream in(*utf8);
    YAML::Parser parser(in);
    Builder builder;
    if (!parser.HandleNextDocument(builder)) return Node{};
    return builder.TakeRoot();
  } catch (const BuildError& e) {
    return Fail(Error(Where(source, e.line, e.column) + e.message));
  } catch (const YAML::Exception& e) {
    return Fail(Error(Where(source, e.mark.line + 1, e.mark.column + 1) + e.msg));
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

Result<std::string> Write(const Value& value) {
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    out.SetNullFormat(YAML::LowerNull);
    out.SetBoolFormat(YAML::TrueFalseBool);
    out.SetBoolFormat(YAML::LowerCase);
    Emit(out, value);
    if (!out.good()) return Fail(Error("yaml: " + out.GetLastError()));
    std::string s = out.c_str();
    s += '\n';
    return s;
  } catch (const std::exception& e) {
    return Fail(Error(std::string("yaml: ") + e.what()));
  }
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
