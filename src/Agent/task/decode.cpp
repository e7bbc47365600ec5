#include "Agent/task/decode.h"

#include "Common/text/near.h"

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

namespace morvath::agent::task {

Error InputError(std::string_view message, const morvath::common::yaml::Node& node,
                 std::span<const std::string_view> accepted) {
  std::string more;
  if (node.IsScalar()) {
    if (auto near = morvath::common::text::NearestName(node.text, accepted); !near.empty()) {
      more = Sprintf("did you mean %q?", near);
    }
  }
  return Error(morvath::common::yaml::WithPlace(message, node.line, node.column, more));
}

Error InputsError(const TaskInputs& inputs, std::string_view message, std::optional<size_t> index) {
  auto root = inputs.Root();
  if (!root) return Error(std::string(message));
  const morvath::common::yaml::Node* node = *root;
  if (index) node = node->IsSequence() && *index < node->items.size() ? &node->items[*index] : nullptr;
  // The reader places a null node where the next thing starts: no place of
  // its own.
  if (node == nullptr || node->IsNull()) return Error(std::string(message));
  return Error(morvath::common::yaml::WithPlace(message, node->line, node->column));
}

}  // namespace morvath::agent::task
