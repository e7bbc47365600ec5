// YAML text <-> documents. The YAML library stays behind the reader
// (yaml.cpp); the core schema's decoding is yaml_decode.cpp, the writer
// yaml_write.cpp and the in-place editor of a document's text yaml_edit.cpp.
//
// Reading gives a node tree that keeps every scalar's text as written (so a
// text field can take "1.0" as "1.0"), with its position for error messages;
// ToValue resolves it into a document value under the YAML 1.2 core schema:
// null/Null/NULL/~/empty are null, true/false (also True/TRUE/...) are
// booleans, decimal, 0o octal and 0x hexadecimal integers are integers,
// decimal and exponent forms and .inf/.nan are floats, everything else and
// every quoted scalar is text. The tags !!str, !!int, !!float, !!bool and
// !!null are honoured.
//
// An error names a line and column and what is wrong there, never text of
// the document: a configuration may hold a password anywhere, and errors
// are logged.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Types/error.h"
#include "Types/value.h"

namespace morvath::common::yaml {

// A place in a text, as the library gives it (after a byte-order mark).
struct TextPosition {
  int line = 0;    // 1-based
  int column = 0;  // 1-based, in bytes
};

// Larger input is refused before it is parsed.
inline constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;
// Deeper nesting is refused, counted on the library's own events: the walks
// of the node tree recurse once a level, and the library's parser, which
// recurses as deep, is stopped here before its own limit (500). The library
// reads a flow collection that may yet be a mapping key ahead whole, a run
// of brackets too: that costs what the size limit above bounds, for deep and
// flat collections alike.
inline constexpr int kMaxDepth = 256;
// Nodes after expanding aliases; more is refused (alias bombs).
inline constexpr size_t kMaxNodes = 1'000'000;

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string text;  // a scalar's text, without quotes
  // "?" for a plain scalar, "!" for a quoted one, otherwise the explicit tag
  // ("tag:yaml.org,2002:str" for !!str).
  std::string tag;
  int line = 0;  // 1-based position in the input
  int column = 0;
  // The reader's number of the anchor that this node defines (0: none), and
  // for the copy that an alias stands for, of the anchor repeated (0: not an
  // alias). Numbers are unique within one document; a copy is whole, so
  // nothing needs them but the writer, which keeps the aliases.
  size_t anchor = 0;
  size_t alias = 0;
  // A mapping member's value: where its key starts (0: not a member).
  int keyLine = 0;
  int keyColumn = 0;
  std::vector<Node> items;                          // sequence
  std::vector<std::pair<std::string, Node>> members;  // mapping, in document order

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  const Node* Find(std::string_view key) const;
  // "scalar", "sequence", "mapping" or "null", for messages.
  std::string KindName() const;
};

// Reads the first document of the stream; no document at all (empty input,
// only comments, a bare "---") gives a null node. source names the input in
// error texts ("yaml: <source>: line 3, column 5: ..."); it may be empty.
// UTF-16 input with a byte-order mark is accepted; any other input must be
// valid UTF-8. With `later`, the places of the documents after the first
// that hold anything (where each starts, its "---" when it has one) are
// added to it: a reader of the first document alone passes over them. What
// a later document holds is never an error here, not even bad syntax, which
// ends the list at that document.
Result<Node> ParseNode(std::string_view text, std::string_view source = {},
                       std::vector<TextPosition>* later = nullptr);

// The document value of a node (mapping keys stay in document order).
Result<Value> ToValue(const Node& node);
// How a plain scalar reads.
Value ResolvePlain(std::string_view text);

// ParseNode followed by ToValue.
Result<Value> Parse(std::string_view text, std::string_view source = {});

// One YAML document, two blanks per level, a list under a key on the next
// line with its items indented under the key, non-ASCII written as it is,
// object members in their order, a text that would read as another type in
// double quotes; ends with a line break.
Result<std::string> Write(const Value& value);

// The node that Write writes for a value: a text that would read as another
// type is a quoted scalar, every other scalar a plain one.
Node ToNode(const Value& value);

// One document in Write's layout that reads back to the same nodes, so that
// every scalar resolves as before and keeps its text: a plain scalar stays
// plain with its text, unless that text cannot stand plain on one line (a
// line break, a control character, a comment sign after a blank): such a
// text never reads as anything but text, and it is double-quoted. A quoted
// scalar is double-quoted, explicit tags are kept, anchors are kept under
// names of the writer's own, and an alias stays an alias when its anchor was
// written before it, otherwise its copy is written. Fails for a tag that has
// no written form (one made from a %TAG prefix that a tag may not hold).
Result<std::string> WriteNode(const Node& node);

// The same nodes to the loader: the same kinds, texts, tags and keys at
// every depth, where a plain scalar and a quoted one of the same text are the
// same when the text reads as text either way. Places and anchors are not
// compared.
bool SameContent(const Node& a, const Node& b);

// Where SetMembers sets a member: the block mapping of ParseNode(text) that
// starts at line and column (its first key), and the member's present value
// there (with its key's place), or null when the mapping has none.
struct MemberPlace {
  int line = 0;
  int column = 0;
  const Node* value = nullptr;
};

// The text with the member key of each mapping named set to value, written
// in Write's layout, and every other byte as it was: only the lines of the
// old value (from the key's colon to the next line indented no deeper than
// the key, blank lines after it kept) are replaced, or the member is added
// after the mapping's last line. The text keeps its byte-order mark, its
// encoding and its line breaks. Fails, changing nothing, when a mapping or
// key is not laid out one member a line (a flow collection, an explicit key,
// a key with properties) or the places are not of this text. Each scalar of
// ParseNode(text) in `cleared` becomes the empty text "" with its anchor and
// tag kept (its aliases then stand for ""); a scalar that is not quoted, not
// plain on one line and not a block scalar under a key that starts its line
// fails the call.
Result<std::string> SetMembers(std::string_view text, std::string_view key, const std::vector<MemberPlace>& places,
                               const Value& value, const std::vector<const Node*>& cleared = {});

// The spellings in which a scalar's text may stand in `bytes` (whose
// document is `root`, as ParseNode read it) or in what this package writes:
// the text itself (plain, a block scalar's line, single-quoted without a
// quote in it), single-quoted, double-quoted with the writer's escapes, and
// as the document writes each scalar that holds it (its own escapes, folded
// lines and block lines). None for the empty text.
std::vector<std::string> Spellings(std::string_view bytes, const Node& root, std::string_view text);

// Whether one of the spellings stands in the bytes: in their text as
// ParseNode decodes it, and in the raw bytes as UTF-8, UTF-16LE or UTF-16BE.
bool HoldsAnySpelling(std::string_view bytes, const std::vector<std::string>& spellings);

// A copy whose objects, at every depth, have their keys sorted.
Value SortKeys(const Value& value);

// A mapping member that a reader of a fixed set of keys passes over, and
// where its key stands; with the key of the set it differs from only in
// case or by a letter or two (text::NearestName), the one it most likely
// meant, if any.
struct UnreadKey {
  std::string Key;
  int Line = 0;
  int Column = 0;
  std::string Suggestion{};
};

// The members of a mapping whose keys are not among known, in document
// order; none for a node that is not a mapping. A member whose value
// defines an anchor is left out: what it holds may be used elsewhere
// through aliases, so it is not passed over.
std::vector<UnreadKey> UnreadKeys(const Node& mapping, std::span<const std::string_view> known);

// The merge key of YAML 1.1, which this reader takes for an ordinary key.
inline constexpr std::string_view kMergeKey = "<<";
// Every member keyed "<<" at any depth, each place once (an alias repeats
// its anchor's members), in document order.
std::vector<UnreadKey> MergeKeys(const Node& root);

// A message about a place in a document with the place appended:
// "<message> (line L, column C)", or "(line L, column C; <more>)"; a message
// that ends in a blank keeps it as the separator. Without a place (line 0)
// only `more` is appended, in parentheses, when there is any.
std::string WithPlace(std::string_view message, int line, int column, std::string_view more = {});
// Whether a message already names a place ("line L, column C").
bool NamesPlace(std::string_view message);

}  // namespace morvath::common::yaml
