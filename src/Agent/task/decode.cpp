#include "Agent/task/decode.h"

namespace morvath::agent::task::decodedetail {

Error TypeError(const morvath::common::yaml::Node& node, std::string_view want) {
  // A text where a group of settings belongs is often the secret meant for
  // one of them (a password written in place of its "password" mapping):
  // the message, which reaches the logs, names its place but not its text.
  const bool mayHoldSecret = want == "a mapping";
  std::string what = node.IsScalar() && !mayHoldSecret ? Sprintf("the value %q", node.text) : "a " + node.KindName();
  return Error(Sprintf("yaml: line %d, column %d: cannot unmarshal %s into %s", node.line, node.column, what,
                       std::string(want)));
}

Result<Value> ScalarValue(const morvath::common::yaml::Node& node) {
  if (!node.IsScalar()) return Value();
  return morvath::common::yaml::ToValue(node);
}

}  // namespace morvath::agent::task::decodedetail
