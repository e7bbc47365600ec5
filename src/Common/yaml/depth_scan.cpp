#include "Common/yaml/depth_scan.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvath::common::yaml {

namespace {

// The reader gives up past this many nested nodes, so no flow collection
// inside that many open block collections is ever read.
constexpr size_t kReaderNodeDepth = 500;
// A simple key must end within this many bytes of its start.
constexpr size_t kSimpleKeyBytes = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool OneOf(char c, std::string_view set) { return c != '\0' && set.find(c) != std::string_view::npos; }

// Follows the library's tokeniser character by character: the same line
// breaks ("\n" and "\r\n"; a lone "\r" is text to it), blanks, comments,
// scalars, properties and indicators, and the same bookkeeping of the open
// block collections and of the tokens that may still turn out to be mapping
// keys, since those decide how far a plain or block scalar reaches. Beside
// it, what the parser makes of the tokens at the top (block) level: whether
// a node is expected where a flow collection opens, and where the first
// document's root node has ended. A bracket is counted when the parser reads
// it as a flow collection of that document; where the library would stop on
// a syntax error, the scan stops counting too.
class Scan {
 public:
  Scan(std::string_view text, int maxDepth) : t_(text), maxDepth_(maxDepth) {}

  std::optional<TextPosition> Run() {
    // The library drops a byte-order mark, and counts positions after it.
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = lineStart_ = 3;
    indents_.push_back({-1, Kind::kNone, Status::kValid, 0});
    while (true) {
      if (!ToNextToken() || !PopIndentsToHere() || i_ >= t_.size()) return std::nullopt;
      if (!Token()) return deep_;
    }
  }

 private:
  enum class Kind : std::uint8_t { kNone, kSequence, kMapping };
  enum class Status : std::uint8_t { kValid, kInvalid, kUnknown };
  struct Indent {
    int column;
    Kind kind;
    Status status;
    std::uint32_t id;
  };
  // A token that becomes a mapping key if a ":" follows on its line.
  struct SimpleKey {
    size_t pos;
    int line;
    size_t flowLevel;
    size_t indent;  // its place in indents_, with the id below
    std::uint32_t indentId;  // 0: it opened no block mapping
  };

  size_t Size() const { return t_.size(); }
  char At(size_t k) const { return k < t_.size() ? t_[k] : '\0'; }
  bool AtEnd(size_t k) const { return k >= t_.size(); }
  int Column() const { return static_cast<int>(i_ - lineStart_); }
  bool InFlow() const { return !flows_.empty(); }

  size_t BreakAt(size_t k) const {
    if (At(k) == '\n') return 1;
    return At(k) == '\r' && At(k + 1) == '\n' ? 2 : 0;
  }
  size_t BlankOrBreakAt(size_t k) const { return IsBlank(At(k)) ? 1 : BreakAt(k); }
  bool SpaceOrEnd(size_t k) const { return AtEnd(k) || BlankOrBreakAt(k) > 0; }
  // A blank or line break followed by a comment.
  bool CommentAhead(size_t k) const {
    const size_t n = BlankOrBreakAt(k);
    return n > 0 && At(k + n) == '#';
  }
  bool DocumentMarker(size_t k) const {
    const std::string_view rest = t_.substr(k);
    return (rest.starts_with("---") || rest.starts_with("...")) && SpaceOrEnd(k + 3);
  }

  void Eat(size_t n) {
    for (; n > 0 && i_ < t_.size(); --n) {
      if (t_[i_++] == '\n') {
        ++line_;
        lineStart_ = i_;
      }
    }
  }

  // --- block indentation and simple keys, as the library keeps them ------

  int TopIndent() const { return indents_.back().column; }

  // Opens a block collection at `column` unless one at that column already
  // holds it; false when none was opened.
  bool PushIndent(int column, Kind kind, Status status) {
    if (InFlow()) return false;
    const Indent& top = indents_.back();
    if (column < top.column) return false;
    if (column == top.column && !(kind == Kind::kSequence && top.kind == Kind::kMapping)) return false;
    indents_.push_back({column, kind, status, ++nextId_});
    if (status == Status::kValid) ++valid_;
    return true;
  }

  void PopIndent() {
    const Indent top = indents_.back();
    indents_.pop_back();
    if (top.status != Status::kValid) {
      InvalidateSimpleKey();
      return;
    }
    --valid_;
    // A block collection has ended: it completes the node it stood for.
    expectNode_ = false;
  }

  void PopAllIndents() {
    if (InFlow()) return;
    while (indents_.back().kind != Kind::kNone) PopIndent();
  }

  void SetStatus(const SimpleKey& key, Status status) {
    if (key.indentId == 0 || key.indent >= indents_.size() || indents_[key.indent].id != key.indentId) return;
    Indent& indent = indents_[key.indent];
    if (indent.status != Status::kValid && status == Status::kValid) ++valid_;
    if (indent.status == Status::kValid && status != Status::kValid) --valid_;
    indent.status = status;
  }

  void InsertPotentialSimpleKey() {
    if (!keyAllowed_) return;
    if (!keys_.empty() && keys_.back().flowLevel == flows_.size()) return;
    SimpleKey key{i_, line_, flows_.size(), 0, 0};
    if (!InFlow() && PushIndent(Column(), Kind::kMapping, Status::kUnknown)) {
      key.indent = indents_.size() - 1;
      key.indentId = indents_.back().id;
    }
    keys_.push_back(key);
  }

  void InvalidateSimpleKey() {
    if (keys_.empty() || keys_.back().flowLevel != flows_.size()) return;
    SetStatus(keys_.back(), Status::kInvalid);
    keys_.pop_back();
  }

  bool VerifySimpleKey() {
    if (keys_.empty() || keys_.back().flowLevel != flows_.size()) return false;
    const SimpleKey key = keys_.back();
    keys_.pop_back();
    const bool valid = key.line == line_ && i_ - key.pos <= kSimpleKeyBytes;
    SetStatus(key, valid ? Status::kValid : Status::kInvalid);
    return valid;
  }

  // --- between tokens ------------------------------------------------------

  // Blanks, comments and line breaks. False once the first document's root
  // node is over.
  bool ToNextToken() {
    bool newLine = false;
    while (true) {
      while (IsBlank(At(i_))) {
        if (!InFlow() && At(i_) == '\t') keyAllowed_ = false;
        ++i_;
      }
      if (At(i_) == '#') {
        while (i_ < Size() && BreakAt(i_) == 0) ++i_;
      }
      const size_t n = BreakAt(i_);
      if (n == 0) break;
      Eat(n);
      InvalidateSimpleKey();
      if (!InFlow()) {
        keyAllowed_ = true;
        newLine = true;
      }
    }
    return !newLine || NewBlockLine();
  }

  // The first token of a line in block context is next. A root node that is
  // complete and stands in no block collection ends the document there.
  bool NewBlockLine() {
    lineHasToken_ = false;
    return !(begun_ && !expectNode_ && valid_ == 0);
  }

  bool PopIndentsToHere() {
    if (InFlow()) return true;
    const bool entry = At(i_) == '-' && SpaceOrEnd(i_ + 1);
    const size_t validBefore = valid_;
    while (true) {
      const Indent& top = indents_.back();
      if (top.column < Column()) break;
      if (top.column == Column() && !(top.kind == Kind::kSequence && !entry)) break;
      PopIndent();
    }
    while (indents_.back().status == Status::kInvalid) PopIndent();
    // The root block collection has ended.
    return !(validBefore > 0 && valid_ == 0);
  }

  // --- the structure of the first document ---------------------------------

  // A node starts at the top level. False where the parser would not take
  // it into the first document: it follows a complete node on its line, or
  // the root node is over.
  bool NodeStarts() {
    begun_ = true;
    if (expectNode_) return true;
    // A new key of a block mapping, at the start of a line inside one.
    if (!lineHasToken_ && valid_ > 0) {
      expectNode_ = true;
      return true;
    }
    return false;
  }

  // --- tokens ----------------------------------------------------------------

  // Scans one token. False where the library would stop with an error or
  // the first document is over (deep_ holds a refusal, if any).
  bool Token() {
    if (valid_ > kReaderNodeDepth) return false;
    const char c = At(i_);
    const bool top = !InFlow();
    if (Column() == 0 && c == '%') {
      if (begun_) return false;
      PopAllIndents();
      keys_.clear();
      keyAllowed_ = false;
      json_ = false;
      while (i_ < Size() && BreakAt(i_) == 0) ++i_;
      return true;
    }
    if (Column() == 0 && DocumentMarker(i_)) {
      if (begun_ || c == '.') return false;
      begun_ = true;
      keyAllowed_ = false;
      json_ = false;
      Eat(3);
      lineHasToken_ = true;
      return true;
    }
    if (c == '[' || c == '{') return FlowStart();
    if (c == ']' || c == '}') return FlowEnd();
    if (c == ',') {
      if (top) return false;  // ends the root node or breaks the collection
      if (flows_.back() == '{' && VerifySimpleKey()) {
      } else if (flows_.back() == '[') {
        InvalidateSimpleKey();
      }
      keyAllowed_ = true;
      json_ = false;
      ++i_;
      return true;
    }
    if (c == '-' && SpaceOrEnd(i_ + 1)) {
      if (!top || !keyAllowed_) return false;
      PushIndent(Column(), Kind::kSequence, Status::kValid);
      keyAllowed_ = true;
      json_ = false;
      return Indicator();
    }
    if (c == '?' && BlankOrBreakAt(i_ + 1) > 0) {
      if (top) {
        if (!keyAllowed_) return false;
        PushIndent(Column(), Kind::kMapping, Status::kValid);
      }
      keyAllowed_ = top;
      return Indicator();
    }
    if (IsValueIndicator()) {
      json_ = false;
      if (VerifySimpleKey()) {
        keyAllowed_ = false;
      } else {
        if (top) {
          if (!keyAllowed_) return false;
          PushIndent(Column(), Kind::kMapping, Status::kValid);
        }
        keyAllowed_ = top;
      }
      return Indicator();
    }
    if (c == '*' || c == '&') return AnchorOrAlias();
    if (c == '!') return Tag();
    if (top && (c == '|' || c == '>')) return BlockScalar();
    if (c == '\'' || c == '"') return QuotedScalar();
    if (PlainStart()) return PlainScalar();
    return false;
  }

  // "-", "?" or ":": at the top level a node is expected after it.
  bool Indicator() {
    ++i_;
    if (!InFlow()) {
      begun_ = true;
      expectNode_ = true;
      lineHasToken_ = true;
    }
    return true;
  }

  bool IsValueIndicator() const {
    if (At(i_) != ':') return false;
    if (!InFlow()) return SpaceOrEnd(i_ + 1);
    return json_ || BlankOrBreakAt(i_ + 1) > 0 || OneOf(At(i_ + 1), ",]}");
  }

  // A node that ended at the top level.
  void Completed() {
    expectNode_ = false;
    lineHasToken_ = true;
  }

  bool FlowStart() {
    if (!InFlow() && !NodeStarts()) return false;
    InsertPotentialSimpleKey();
    keyAllowed_ = true;
    json_ = false;
    flows_.push_back(At(i_));
    if (static_cast<int>(flows_.size()) > maxDepth_) {
      deep_ = TextPosition{line_ + 1, Column() + 1};
      return false;
    }
    ++i_;
    return true;
  }

  bool FlowEnd() {
    if (!InFlow()) return false;
    if (flows_.back() == '{' && VerifySimpleKey()) {
    } else if (flows_.back() == '[') {
      InvalidateSimpleKey();
    }
    keyAllowed_ = false;
    json_ = true;
    if ((flows_.back() == '[') != (At(i_) == ']')) return false;
    flows_.pop_back();
    ++i_;
    if (!InFlow()) Completed();
    return true;
  }

  bool AnchorOrAlias() {
    const bool alias = At(i_) == '*';
    if (!InFlow() && !NodeStarts()) return false;
    InsertPotentialSimpleKey();
    keyAllowed_ = false;
    json_ = false;
    ++i_;
    const size_t start = i_;
    while (i_ < Size() && !OneOf(At(i_), "[]{},") && BlankOrBreakAt(i_) == 0) ++i_;
    if (i_ == start) return false;
    if (i_ < Size() && !OneOf(At(i_), "?:,]}%@`") && BlankOrBreakAt(i_) == 0) return false;
    if (!InFlow()) {
      if (alias) {
        Completed();
      } else {
        lineHasToken_ = true;
      }
    }
    return true;
  }

  // The length of a "%" and two hexadecimal digits at k, or 0.
  size_t Escaped(size_t k) const { return At(k) == '%' && IsHex(At(k + 1)) && IsHex(At(k + 2)) ? 3 : 0; }
  size_t TagChar(size_t k) const {
    if (IsWord(At(k)) || OneOf(At(k), "#;/?:@&=+$_.~*'()")) return 1;
    return Escaped(k);
  }
  size_t UriChar(size_t k) const {
    if (IsWord(At(k)) || OneOf(At(k), "#;/?:@&=+$,_.!~*'()[]")) return 1;
    return Escaped(k);
  }

  // A tag: "!<uri>", or a handle and suffix of the characters a tag may
  // hold; it ends at the first other character, which starts the next token.
  bool Tag() {
    if (!InFlow() && !NodeStarts()) return false;
    InsertPotentialSimpleKey();
    keyAllowed_ = false;
    json_ = false;
    ++i_;
    if (At(i_) == '<') {
      ++i_;
      while (true) {
        if (i_ >= Size()) return false;
        if (At(i_) == '>') {
          ++i_;
          break;
        }
        const size_t n = UriChar(i_);
        if (n == 0) return false;
        i_ += n;
      }
    } else {
      bool handle = true;
      while (i_ < Size()) {
        if (At(i_) == '!') {
          if (!handle) return false;
          break;
        }
        size_t n = 0;
        if (handle) {
          n = IsWord(At(i_)) ? 1 : 0;
          if (n == 0) handle = false;
        }
        if (!handle) n = TagChar(i_);
        if (n == 0) break;
        i_ += n;
      }
      if (handle && At(i_) == '!') {
        ++i_;
        const size_t start = i_;
        while (i_ < Size()) {
          const size_t n = TagChar(i_);
          if (n == 0) break;
          i_ += n;
        }
        if (i_ == start) return false;
      }
    }
    if (!InFlow()) lineHasToken_ = true;
    return true;
  }

  // A "\" escape in a double-quoted scalar; false for one the library
  // refuses.
  bool Escape() {
    const char c = At(i_ + 1);
    i_ += 2;
    size_t digits = 0;
    if (c == 'x') digits = 2;
    if (c == 'u') digits = 4;
    if (c == 'U') digits = 8;
    if (digits == 0) return OneOf(c, "0abt\tnvfre \"'\\/N_LP");
    std::uint32_t value = 0;
    for (size_t k = 0; k < digits; ++k, ++i_) {
      const char d = At(i_);
      if (!IsHex(d)) return false;
      value = (value << 4) | static_cast<std::uint32_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    return !((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF);
  }

  bool QuotedScalar() {
    if (!InFlow() && !NodeStarts()) return false;
    InsertPotentialSimpleKey();
    const char quote = At(i_);
    const bool single = quote == '\'';
    auto end = [&] { return At(i_) == quote && !(single && At(i_ + 1) == '\''); };
    ++i_;
    while (i_ < Size()) {
      while (!end() && BreakAt(i_) == 0) {
        if (i_ >= Size()) return false;
        if (Column() == 0 && DocumentMarker(i_)) return false;
        if (!single && At(i_) == '\\' && BreakAt(i_ + 1) > 0) {
          ++i_;
          break;
        }
        if (At(i_) == (single ? '\'' : '\\')) {
          if (single) {
            i_ += 2;
          } else if (!Escape()) {
            return false;
          }
          continue;
        }
        ++i_;
      }
      if (i_ >= Size()) return false;
      if (end()) {
        ++i_;
        break;
      }
      Eat(BreakAt(i_));
      while (IsBlank(At(i_))) ++i_;
    }
    keyAllowed_ = false;
    json_ = true;
    if (!InFlow()) Completed();
    return true;
  }

  bool PlainStart() const {
    const char c = At(i_);
    if (BlankOrBreakAt(i_) > 0 || OneOf(c, ",[]{}#&*!|>'\"%@`")) return false;
    if (InFlow()) {
      if (c == '?') return false;
      return !((c == '-' || c == ':') && (IsBlank(At(i_ + 1)) || AtEnd(i_ + 1)));
    }
    return !(OneOf(c, "-?:") && SpaceOrEnd(i_ + 1));
  }

  bool PlainEnd() const {
    if (CommentAhead(i_)) return true;
    if (!InFlow()) return At(i_) == ':' && SpaceOrEnd(i_ + 1);
    if (OneOf(At(i_), ",?[]{}")) return true;
    return At(i_) == ':' && (SpaceOrEnd(i_ + 1) || OneOf(At(i_ + 1), ",]}"));
  }

  // A plain scalar goes on over the following lines indented beyond the
  // innermost open block collection (any line in flow context).
  bool PlainScalar() {
    if (!InFlow() && !NodeStarts()) return false;
    const int indent = InFlow() ? 0 : TopIndent() + 1;
    InsertPotentialSimpleKey();
    bool newLine = false;
    while (i_ < Size()) {
      while (!PlainEnd() && BreakAt(i_) == 0) {
        if (i_ >= Size()) break;
        if (Column() == 0 && DocumentMarker(i_)) break;
        ++i_;
      }
      if (i_ >= Size() || (Column() == 0 && DocumentMarker(i_)) || PlainEnd()) break;
      Eat(BreakAt(i_));
      while (At(i_) == ' ' && Column() < indent && !PlainEnd()) ++i_;
      while (IsBlank(At(i_))) {
        if (At(i_) == '\t' && Column() < indent) return false;
        if (PlainEnd()) break;
        ++i_;
      }
      if (BreakAt(i_) == 0 && Column() < indent) {
        newLine = true;
        break;
      }
    }
    keyAllowed_ = newLine;
    json_ = false;
    if (InFlow()) return true;
    Completed();
    return !newLine || NewBlockLine();
  }

  // "|" or ">", its header, and the lines indented at least as far as the
  // header or the first lines say.
  bool BlockScalar() {
    if (!NodeStarts()) return false;
    ++i_;
    int indent = 1;
    bool detect = true;
    const char a = At(i_), b = At(i_ + 1);
    const bool chomp1 = a == '+' || a == '-', digit1 = a >= '0' && a <= '9';
    const bool chomp2 = b == '+' || b == '-', digit2 = b >= '0' && b <= '9';
    const size_t header = (chomp1 && digit2) || (digit1 && chomp2) ? 2 : (chomp1 || digit1) ? 1 : 0;
    for (size_t k = 0; k < header; ++k, ++i_) {
      const char d = At(i_);
      if (d == '0') return false;
      if (d >= '1' && d <= '9') {
        indent = d - '0';
        detect = false;
      }
    }
    while (IsBlank(At(i_))) ++i_;
    if (At(i_) == '#') {
      while (i_ < Size() && BreakAt(i_) == 0) ++i_;
    }
    if (i_ < Size() && BreakAt(i_) == 0) return false;
    if (TopIndent() >= 0) indent += TopIndent();
    bool found = false;
    while (i_ < Size()) {
      while (i_ < Size() && BreakAt(i_) == 0) {
        found = true;
        ++i_;
      }
      if (i_ >= Size()) break;
      Eat(BreakAt(i_));
      while (At(i_) == ' ' && (Column() < indent || (detect && !found))) ++i_;
      if (detect && !found && Column() > indent) indent = Column();
      if (At(i_) == '\t' && Column() < indent) return false;
      if (BreakAt(i_) == 0 && Column() < indent) break;
    }
    keyAllowed_ = true;
    json_ = false;
    Completed();
    return NewBlockLine();
  }

  std::string_view t_;
  int maxDepth_;
  size_t i_ = 0;
  size_t lineStart_ = 0;
  int line_ = 0;  // 0-based, counting "\n" only
  std::optional<TextPosition> deep_;

  bool keyAllowed_ = true;
  bool json_ = false;  // after a closing bracket or quoted scalar a bare ":" is a value indicator
  std::string flows_;  // the open flow collections' opening brackets
  std::vector<Indent> indents_;
  size_t valid_ = 0;  // block collections in indents_ that the parser reads
  std::uint32_t nextId_ = 0;
  std::vector<SimpleKey> keys_;

  bool begun_ = false;  // the document's first token has been read
  bool expectNode_ = true;  // the top level awaits a node (the root at first)
  bool lineHasToken_ = false;  // a top-level token stands earlier on this line
};

}  // namespace

std::optional<TextPosition> FirstTooDeepFlow(std::string_view text, int maxDepth) { return Scan(text, maxDepth).Run(); }

}  // namespace morvath::common::yaml
