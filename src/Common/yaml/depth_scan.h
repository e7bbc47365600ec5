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
// ones, or nothing. Only brackets that the library takes for a collection's
// start are counted: not those inside quoted, plain or block scalars,
// comments or directives; the count stops at the end of the first document.
// Where the text leaves that in doubt the bracket is not counted, so a
// document is never refused for nesting that the library would not see.
std::optional<TextPosition> FirstTooDeepFlow(std::string_view text, int maxDepth);

}  // namespace morvath::common::yaml
