// A pass over YAML text that finds flow collections nested too deeply before
// the YAML library sees the text. The library reads a flow collection's
// opening ahead of the collection's events until it knows whether the
// collection is a mapping key, so a long run of "[" or "{" is tokenised whole
// before the reader's nesting limit can stop it; this pass stops at the first
// bracket past the limit and costs one look at each byte before it.
#pragma once

#include <optional>
#include <string_view>

namespace morvath::common::yaml {

struct TextPosition {
  int line = 0;  // 1-based
  int column = 0;  // 1-based, in bytes
};

// Where the first "[" or "{" opens a flow collection inside `maxDepth` open
// ones, or nothing. A bracket counts exactly when the library reads it as a
// flow collection of the first document: not inside quoted, plain or block
// scalars, tags, comments or directives, and not after the document's root
// node has ended; the text is split into lines and tokens by the library's
// own rules (a lone "\r" is text to it), and the position is given as the
// library gives positions (after a byte-order mark). Where the library would
// stop on a syntax error, counting stops too.
std::optional<TextPosition> FirstTooDeepFlow(std::string_view text, int maxDepth);

}  // namespace morvath::common::yaml
