#include "Agent/task/decode.h"

namespace morvath::agent::task::decodedetail {

Error TypeError(const morvath::common::yaml::Node& node, std::string_view want) {
  // Any value may be a password (one written where another setting belongs),
  // and the message reaches the logs: it names the place and kind, never the
  // text.
  return Error(Sprintf("yaml: line %d, column %d: cannot unmarshal a %s into %s", node.line, node.column,
                       node.KindName(), std::string(want)));
}

Result<Value> ScalarValue(const morvath::common::yaml::Node& node) {
  // Built in place: GCC 12 takes the move of an empty Value into the result
  // for a read of the alternatives it does not hold.
  if (!node.IsScalar()) return Result<Value>(std::in_place);
  return morvath::common::yaml::ToValue(node);
}

}  // namespace morvath::agent::task::decodedetail
