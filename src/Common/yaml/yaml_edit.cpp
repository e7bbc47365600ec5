// The in-place editor: members of a configuration document replaced in its
// own text, everything else kept as written.
#include "Common/yaml/yaml.h"

#include <algorithm>
#include <optional>

#include "Common/text/utf.h"
#include "Common/yaml/detail.h"
#include "Types/format.h"

namespace morvath::common::yaml {

using detail::AsUtf8;
using detail::DoubleQuoted;
using detail::QuotedEnd;
using detail::ScalarBodyStart;
using detail::Where;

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
