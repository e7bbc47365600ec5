#include "Common/yaml/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "Common/text/near.h"
#include "Common/text/utf.h"
#include "Common/yaml/detail.h"
#include "Types/format.h"
namespace morvath::common::yaml {

namespace {

// YAML text holds no NUL character (it is outside the printable set), nor
// U+0004, which yaml-cpp takes for the end of its input wherever it looks
// ahead for one: it would end a block scalar there, make "a:\x04b" a
// mapping, or end the stream near the end of the text.
std::optional<Error> UnreadableCharError(std::string_view text, std::string_view source) {
  const size_t at = text.find_first_of(std::string_view("\0\x04", 2));
  if (at == std::string_view::npos) return std::nullopt;
  const size_t lineStart = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const size_t from = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(from), '\n'));
  return Error(detail::Where(source, line, static_cast<int>(at - from + 1)) +
               (text[at] == '\0' ? "the text holds a NUL character" : "the text holds the control character U+0004"));
}

}  // namespace

namespace detail {

std::string Where(std::string_view source, int line, int column) {
  std::string out = "yaml: ";
  if (!source.empty()) out += std::string(source) + ": ";
  if (line > 0) out += Sprintf("line %d, column %d: ", line, column);
  return out;
}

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
    if (auto bad = UnreadableCharError(*utf8, source)) return Fail(*bad);
    return *utf8;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Before the UTF-8 check: NUL bytes are valid UTF-8, and yaml-cpp would
  // take text that starts with them for UTF-16 or UTF-32.
  if (auto bad = UnreadableCharError(text, source)) return Fail(*bad);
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

}  // namespace detail

namespace {

using detail::AsUtf8;
using detail::QuotedEnd;
using detail::ScalarBodyStart;
using detail::Where;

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

// Watches a document after the first: whether it holds anything but a
// null node. Each event is all it needs; the nodes are not built.
class LaterDocument : public YAML::EventHandler {
 public:
  // Thrown from OnDocumentStart when only the start is wanted.
  struct Start {
    YAML::Mark mark;
  };
  explicit LaterDocument(bool startOnly) : startOnly_(startOnly) {}
  bool holds() const { return holds_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (startOnly_) throw Start{mark};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { holds_ = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { holds_ = true; }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open();
  }
  void OnMapEnd() override { --depth_; }

  // Thrown where the document nests deeper than the first may: the library
  // recurses once a level, so it is stopped there as the node builder stops it.
  struct TooDeep {};

 private:
  void Open() {
    holds_ = true;
    if (++depth_ >= kMaxDepth) throw TooDeep{};
  }

  bool startOnly_;
  bool holds_ = false;
  int depth_ = 0;
};

// The places of the documents after the first that hold anything. Each is
// first only started, for its place, then read; one that nests deeper than
// the limit, or that does not parse, is the last one listed.
void FindLaterDocuments(YAML::Parser& parser, const std::string& text, std::vector<TextPosition>& later) {
  // The library reads a document that starts on a token no node takes (a
  // stray closing bracket) as an empty one without moving past the token:
  // a document that starts where the last one did ends the look.
  int previous = -1;
  for (;;) {
    YAML::Mark start;
    try {
      LaterDocument starting(true);
      if (!parser.HandleNextDocument(starting)) return;
      return;  // not reached: the start throws
    } catch (const LaterDocument::Start& s) {
      start = s.mark;
    } catch (const YAML::Exception& e) {
      later.push_back({e.mark.line + 1, e.mark.column + 1});
      return;
    }
    const TextPosition place{start.line + 1, start.column + 1};
    if (start.pos <= previous || static_cast<size_t>(start.pos) > text.size()) {
      later.push_back(place);
      return;
    }
    LaterDocument reading(false);
    try {
      parser.HandleNextDocument(reading);
    } catch (const LaterDocument::TooDeep&) {
      later.push_back(place);
      return;
    } catch (const std::exception&) {
      later.push_back(place);
      return;
    }
    if (reading.holds()) later.push_back(place);
    previous = start.pos;
  }
}

// The library's own message without what some of them add after ": " (the
// character of an unknown escape, the code point of an invalid one): every
// error is logged, and a password may stand anywhere in a configuration.
std::string LibraryMessage(const std::string& message) { return message.substr(0, message.find(": ")); }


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
    unread.push_back({key, value.keyLine, value.keyColumn, std::string(text::NearestName(key, known))});
  }
  return unread;
}

std::vector<UnreadKey> MergeKeys(const Node& root) {
  std::vector<UnreadKey> found;
  std::set<std::pair<int, int>> seen;
  std::vector<const Node*> todo{&root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    // Reversed, so that the stack hands them out in document order.
    for (auto it = n->items.rbegin(); it != n->items.rend(); ++it) todo.push_back(&*it);
    for (auto it = n->members.rbegin(); it != n->members.rend(); ++it) todo.push_back(&it->second);
    for (const auto& [key, value] : n->members) {
      if (key == kMergeKey && seen.insert({value.keyLine, value.keyColumn}).second) {
        found.push_back({key, value.keyLine, value.keyColumn});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const UnreadKey& a, const UnreadKey& b) {
    return std::tie(a.Line, a.Column) < std::tie(b.Line, b.Column);
  });
  return found;
}

std::string WithPlace(std::string_view message, int line, int column, std::string_view more) {
  std::string inside = line > 0 ? Sprintf("line %d, column %d", line, column) : std::string();
  if (!more.empty()) inside += (inside.empty() ? "" : "; ") + std::string(more);
  if (inside.empty()) return std::string(message);
  return std::string(message) + (message.ends_with(' ') || message.empty() ? "(" : " (") + inside + ")";
}

bool NamesPlace(std::string_view message) {
  for (size_t at = message.find("line "); at != std::string_view::npos; at = message.find("line ", at + 1)) {
    size_t i = at + 5;
    const size_t digits = i;
    while (i < message.size() && detail::IsDigit(message[i])) ++i;
    if (i > digits && message.substr(i).starts_with(", column ")) return true;
  }
  return false;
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

Result<Node> ParseNode(std::string_view text, std::string_view source, std::vector<TextPosition>* later) {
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
    Builder builder(*utf8);
    if (!parser.HandleNextDocument(builder)) return Node{};
    if (later != nullptr) FindLaterDocuments(parser, *utf8, *later);
    return builder.TakeRoot();
  } catch (const BuildError& e) {
    return Fail(Error(Where(source, e.line, e.column) + e.message));
  } catch (const YAML::Exception& e) {
    return Fail(Error(Where(source, e.mark.line + 1, e.mark.column + 1) + LibraryMessage(e.msg)));
  } catch (const std::exception& e) {
    return Fail(Error(Where(source, 0, 0) + e.what()));
  }
}

Result<Value> Parse(std::string_view text, std::string_view source) {
  auto node = ParseNode(text, source);
  if (!node) return Fail(node.error());
  auto v = ToValue(*node);
  if (!v && !source.empty()) return Fail(Error(std::string(source) + ": " + v.error().Message()));
  return v;
}

}  // namespace morvath::common::yaml
