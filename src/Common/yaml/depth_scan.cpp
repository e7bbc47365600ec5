#include "Common/yaml/depth_scan.h"

#include <cstddef>
#include <vector>

namespace morvath::common::yaml {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }

// Follows the library's tokens as far as needed to tell where a bracket
// opens a collection: the flow level, and in block context the columns of
// the open block collections, which decide how far a plain or block scalar
// reaches over the following lines.
class Scan {
 public:
  Scan(std::string_view text, int maxDepth) : t_(text), maxDepth_(maxDepth) {}

  std::optional<TextPosition> Run() {
    if (!LineStart()) return std::nullopt;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (IsBlank(c)) {
        ++i_;
      } else if (IsBreak(c)) {
        // A root node that is not a block collection ends the document
        // with its line: the library starts another one at the next token.
        if (flow_ == 0 && nodeDone_ && indents_.empty()) return std::nullopt;
        Break();
        if (flow_ == 0 && !LineStart()) return std::nullopt;
      } else if (c == '#') {
        SkipToBreak();
      } else if (c == '[' || c == '{') {
        if (flow_ == 0 && keyColumn_ < 0) keyColumn_ = Column();
        if (++flow_ > maxDepth_) return TextPosition{line_, Column() + 1};
        ++i_;
      } else if (c == ']' || c == '}') {
        if (flow_ > 0 && --flow_ == 0) nodeDone_ = true;
        ++i_;
      } else if (c == '"' || c == '\'') {
        if (flow_ == 0 && keyColumn_ < 0) keyColumn_ = Column();
        SkipQuoted(c);
        if (flow_ == 0) nodeDone_ = true;
      } else if (c == '&' || c == '*' || c == '!') {
        if (flow_ == 0 && keyColumn_ < 0) keyColumn_ = Column();
        SkipProperty();
      } else if (flow_ > 0) {
        FlowToken(c);
      } else {
        BlockToken(c);
      }
    }
    return std::nullopt;
  }

 private:
  struct Indent {
    int column;
    bool sequence;
  };

  char At(size_t k) const { return k < t_.size() ? t_[k] : '\0'; }
  bool EndsToken(size_t k) const { return k >= t_.size() || IsBlank(t_[k]) || IsBreak(t_[k]); }
  int Column() const { return static_cast<int>(i_ - lineStart_); }
  int TopIndent() const { return indents_.empty() ? -1 : indents_.back().column; }

  void Break() {
    i_ += (t_[i_] == '\r' && At(i_ + 1) == '\n') ? 2 : 1;
    ++line_;
    lineStart_ = i_;
  }
  void SkipToBreak() {
    while (i_ < t_.size() && !IsBreak(t_[i_])) ++i_;
  }

  // A new line in block context: directives and document markers, then the
  // block collections that end at the line's indentation. False once the
  // first document is over.
  bool LineStart() {
    keyColumn_ = -1;
    if (At(i_) == '%' && !started_) {
      SkipToBreak();
      return true;
    }
    const std::string_view rest = t_.substr(i_);
    if ((rest.starts_with("---") || rest.starts_with("...")) && EndsToken(i_ + 3)) {
      if (started_ || rest[0] == '.') return false;
      started_ = true;
      i_ += 3;
      return true;
    }
    size_t k = i_;
    while (IsBlank(At(k))) ++k;
    if (k >= t_.size() || IsBreak(t_[k]) || t_[k] == '#') return true;
    started_ = true;
    const int column = static_cast<int>(k - lineStart_);
    const bool entry = t_[k] == '-' && EndsToken(k + 1);
    while (!indents_.empty()) {
      const Indent& top = indents_.back();
      if (top.column < column) break;
      if (top.column == column && !(top.sequence && !entry)) break;
      indents_.pop_back();
    }
    return true;
  }

  void PushIndent(int column, bool sequence) {
    if (!indents_.empty()) {
      const Indent& top = indents_.back();
      if (column < top.column) return;
      if (column == top.column && !(sequence && !top.sequence)) return;
    }
    indents_.push_back({column, sequence});
  }

  void SkipQuoted(char quote) {
    ++i_;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (IsBreak(c)) {
        Break();
      } else if (quote == '"' && c == '\\') {
        ++i_;
        if (i_ < t_.size() && IsBreak(t_[i_])) Break();
        else ++i_;
      } else if (c == quote) {
        ++i_;
        if (quote == '"' || At(i_) != '\'') return;
        ++i_;
      } else {
        ++i_;
      }
    }
  }

  // An anchor, alias or tag: up to a blank or a flow indicator; a verbatim
  // tag "!<...>" up to its ">".
  void SkipProperty() {
    if (t_[i_] == '!' && At(i_ + 1) == '<') {
      while (i_ < t_.size() && t_[i_] != '>' && !IsBreak(t_[i_])) ++i_;
      if (At(i_) == '>') ++i_;
      return;
    }
    ++i_;
    while (!EndsToken(i_) && std::string_view(",[]{}").find(t_[i_]) == std::string_view::npos) ++i_;
  }

  void FlowToken(char c) {
    if (c == ',' || c == ':' || c == '?') {
      ++i_;
      return;
    }
    // A plain scalar: a flow indicator, ": ", " #" or the line's end ends it
    // (a next line is read on as tokens, which counts nothing more).
    ++i_;
    while (i_ < t_.size()) {
      const char d = t_[i_];
      if (IsBreak(d) || std::string_view(",?[]{}").find(d) != std::string_view::npos) return;
      if (d == ':' && (EndsToken(i_ + 1) || std::string_view(",[]{}").find(At(i_ + 1)) != std::string_view::npos)) return;
      if (IsBlank(d) && At(i_ + 1) == '#') return;
      ++i_;
    }
  }

  void BlockToken(char c) {
    const int column = Column();
    if ((c == '-' || c == '?') && EndsToken(i_ + 1)) {
      PushIndent(column, c == '-');
      keyColumn_ = -1;
      nodeDone_ = false;
      ++i_;
      return;
    }
    if (c == ':' && EndsToken(i_ + 1)) {
      if (keyColumn_ >= 0) PushIndent(keyColumn_, false);
      keyColumn_ = -1;
      nodeDone_ = false;
      ++i_;
      return;
    }
    if (c == '|' || c == '>') {
      BlockScalar();
      return;
    }
    if (keyColumn_ < 0) keyColumn_ = column;
    PlainScalar();
    nodeDone_ = true;
  }

  // Leading blanks of the line that starts at `from`, and where they end.
  size_t Indentation(size_t from) const {
    size_t k = from;
    while (IsBlank(At(k))) ++k;
    return k;
  }
  bool BlankLine(size_t from) const {
    const size_t k = Indentation(from);
    return k >= t_.size() || IsBreak(t_[k]);
  }

  // A plain scalar in block context goes on over each following line that
  // is indented beyond the innermost open block collection; ": " or " #"
  // ends it.
  void PlainScalar() {
    const int least = TopIndent() + 1;
    ++i_;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ':' && EndsToken(i_ + 1)) return;
      if (IsBlank(c) && At(i_ + 1) == '#') return;
      if (!IsBreak(c)) {
        ++i_;
        continue;
      }
      // Look past empty lines at the next line with text.
      size_t k = i_;
      size_t start = 0;
      int lines = 0;
      do {
        k += (t_[k] == '\r' && At(k + 1) == '\n') ? 2 : 1;
        start = k;
        ++lines;
        k = Indentation(k);
      } while (k < t_.size() && IsBreak(t_[k]));
      if (k >= t_.size()) return;
      const std::string_view rest = t_.substr(start);
      const bool marker = (rest.starts_with("---") || rest.starts_with("...")) && EndsToken(start + 3);
      const bool ends = t_[k] == '#' || (t_[k] == ':' && EndsToken(k + 1));
      if (marker || ends || static_cast<int>(k - start) < least) return;
      line_ += lines;
      lineStart_ = start;
      i_ = k;
    }
  }

  // "|" or ">", its header, and every following line that is empty or
  // indented at least as far as the first line with text (or as the header
  // says), which must be beyond the innermost open block collection.
  void BlockScalar() {
    ++i_;
    int explicitIndent = 0;
    while (i_ < t_.size() && !IsBreak(t_[i_])) {
      if (t_[i_] >= '1' && t_[i_] <= '9' && explicitIndent == 0) explicitIndent = t_[i_] - '0';
      if (IsBlank(t_[i_])) break;
      ++i_;
    }
    SkipToBreak();
    const int base = TopIndent() < 0 ? 0 : TopIndent();
    const int least = base + (explicitIndent > 0 ? explicitIndent : 1);
    int indent = explicitIndent > 0 ? least : -1;
    while (i_ < t_.size()) {
      Break();
      if (i_ >= t_.size()) return;
      if (BlankLine(i_)) {
        const size_t k = Indentation(i_);
        i_ = k;
        if (i_ >= t_.size()) return;
        continue;
      }
      size_t k = i_;
      while (At(k) == ' ') ++k;
      const int spaces = static_cast<int>(k - i_);
      if (indent < 0) indent = spaces >= least ? spaces : least;
      if (spaces < indent) break;
      SkipToBreak();
    }
    // The line that ended the scalar starts afresh.
    if (i_ < t_.size() && !LineStart()) i_ = t_.size();
  }

  std::string_view t_;
  int maxDepth_;
  size_t i_ = 0;
  size_t lineStart_ = 0;
  int line_ = 1;
  int flow_ = 0;
  // Where the token that may turn out to be a mapping key began, or -1.
  int keyColumn_ = -1;
  bool started_ = false;  // the first document has begun
  // A scalar or flow collection ended last in block context, and nothing
  // has made it a key or an entry yet.
  bool nodeDone_ = false;
  std::vector<Indent> indents_;
};

}  // namespace

std::optional<TextPosition> FirstTooDeepFlow(std::string_view text, int maxDepth) { return Scan(text, maxDepth).Run(); }

}  // namespace morvath::common::yaml
