// YAML text <-> documents. The YAML library stays behind yaml.cpp.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Types/error.h"
#include "Types/value.h"

namespace morvath::common::yaml {

// Larger input is refused before it is parsed.
inline constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;
// Deeper nesting is refused.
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
// valid UTF-8.
Result<Node> ParseNode(std::string_view text, std::string_view source = {});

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

// A copy whose objects, at every depth, have their keys sorted.
Value SortKeys(const Value& value);

}  // namespace morvath::common::yaml
