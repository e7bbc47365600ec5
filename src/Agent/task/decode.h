// Decoding of a task's inputs, handed to its constructor as the node that the
// parsed document holds for them, into the task's own input record (its
// field list names the YAML keys).
//
// The rules are those of the configuration document: keys are matched
// exactly and unknown ones ignored; a missing key or a null value leaves the
// field as it was; any scalar read into a text field keeps its text as written;
// a list or mapping where a scalar belongs (or the reverse) is the reader's
// type error with its line and column. A type of its own takes part through
//
//   Status UnmarshalYAML(const task::Unmarshaler& unmarshal);
//
// which calls unmarshal(text) (or any other variable) to decode its node and
// then checks the value; its error ends the decoding unchanged. The expansion
// that the inputs came with (TaskInputs) reaches every such call, and so does
// their list of unread keys: where the inputs carry one, each key of a
// mapping read into a record that has no field of that key is added to it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Agent/task/task.h"
#include "Common/yaml/yaml.h"
#include "Types/error.h"
#include "Types/format.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::agent::task {

class Unmarshaler;

namespace decodedetail {

template <class T>
concept HasUnmarshalYAML = requires(T& t, const Unmarshaler& u) {
  { t.UnmarshalYAML(u) } -> std::same_as<Status>;
};

using fmtdetail::IsStringMap;
using fmtdetail::IsVector;

// "yaml: line 3, column 5: cannot unmarshal a sequence into a text"
Error TypeError(const morvath::common::yaml::Node& node, std::string_view want);
// A scalar's value as its tag and text resolve it (a quoted scalar is text);
// null for a list or mapping.
Result<Value> ScalarValue(const morvath::common::yaml::Node& node);

}  // namespace decodedetail

template <class T>
Status DecodeNode(const morvath::common::yaml::Node& node, T& out, const EnvironmentExpansion* environment = nullptr,
                  UnreadKeyList* unread = nullptr);

// The operation a type's UnmarshalYAML receives: decodes that type's node
// into the variable given, with the expansion of the inputs.
class Unmarshaler {
 public:
  Unmarshaler(const morvath::common::yaml::Node& node, const EnvironmentExpansion* environment,
              UnreadKeyList* unread = nullptr)
      : node_(node), environment_(environment), unread_(unread) {}
  template <class T>
  Status operator()(T& out) const {
    return DecodeNode(node_, out, environment_, unread_);
  }
  const morvath::common::yaml::Node& node() const { return node_; }
  // None when the inputs came without one.
  const EnvironmentExpansion* environment() const { return environment_; }

 private:
  const morvath::common::yaml::Node& node_;
  const EnvironmentExpansion* environment_;
  UnreadKeyList* unread_;
};

template <class T>
Status DecodeNode(const morvath::common::yaml::Node& node, T& out, const EnvironmentExpansion* environment,
                  UnreadKeyList* unread) {
  using decodedetail::TypeError;
  if constexpr (decodedetail::HasUnmarshalYAML<T>) {
    if (node.IsNull()) return Ok();
    return out.UnmarshalYAML(Unmarshaler(node, environment, unread));
  } else if constexpr (std::is_same_v<T, Value>) {
    auto v = morvath::common::yaml::ToValue(node);
    if (!v) return Fail(v.error());
    out = std::move(*v);
    return Ok();
  } else if constexpr (fmtdetail::IsOptional<T>::value) {
    if (node.IsNull()) {
      out.reset();
      return Ok();
    }
    typename T::value_type inner{};
    if (auto s = DecodeNode(node, inner, environment, unread); !s) return s;
    out = std::move(inner);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.IsNull()) return Ok();
    if (!node.IsScalar()) return Fail(TypeError(node, "a text"));
    out = node.text;
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.IsNull()) return Ok();
    auto sv = decodedetail::ScalarValue(node);
    if (!sv) return Fail(sv.error());
    const Value& v = *sv;
    if (!v.IsBool()) return Fail(TypeError(node, "a boolean"));
    out = v.AsBool();
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    if (node.IsNull()) return Ok();
    auto sv = decodedetail::ScalarValue(node);
    if (!sv) return Fail(sv.error());
    const Value& v = *sv;
    bool fits = false;
    if (v.IsInt()) {
      const int64_t i = v.AsInt();
      if constexpr (std::is_signed_v<T>) fits = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
      else fits = i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max();
      if (fits) out = static_cast<T>(i);
    } else if (v.IsUint()) {
      fits = v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (fits) out = static_cast<T>(v.AsUint());
    }
    if (!fits) return Fail(TypeError(node, "an integer of type " + fmtdetail::StaticTypeName<T>()));
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (node.IsNull()) return Ok();
    auto sv = decodedetail::ScalarValue(node);
    if (!sv) return Fail(sv.error());
    const Value& v = *sv;
    if (!v.IsNumber()) return Fail(TypeError(node, "a number"));
    out = static_cast<T>(v.AsNumber());
    return Ok();
  } else if constexpr (decodedetail::IsVector<T>::value) {
    if (node.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!node.IsSequence()) return Fail(TypeError(node, "a list"));
    T result;
    result.reserve(node.items.size());
    for (const auto& item : node.items) {
      typename T::value_type e{};
      if (auto s = DecodeNode(item, e, environment, unread); !s) return s;
      result.push_back(std::move(e));
    }
    out = std::move(result);
    return Ok();
  } else if constexpr (decodedetail::IsStringMap<T>::value) {
    if (node.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!node.IsMapping()) return Fail(TypeError(node, "a mapping"));
    T result;
    for (const auto& [k, n] : node.members) {
      typename T::mapped_type e{};
      if (auto s = DecodeNode(n, e, environment, unread); !s) return s;
      result[k] = std::move(e);
    }
    out = std::move(result);
    return Ok();
  } else if constexpr (Record<T>) {
    if (node.IsNull()) return Ok();
    if (!node.IsMapping()) return Fail(TypeError(node, "a mapping"));
    Status status = Ok();
    std::vector<std::string_view> keys;
    ForEachField(out, [&](const auto& f, auto& m) {
      keys.push_back(f.Key());
      if (!status) return;
      if (const morvath::common::yaml::Node* n = node.Find(f.Key())) status = DecodeNode(*n, m, environment, unread);
    });
    // Also when decoding failed: a key written wrong is often why.
    if (unread != nullptr) {
      for (auto& key : morvath::common::yaml::UnreadKeys(node, keys)) unread->push_back(std::move(key));
    }
    return status;
  } else {
    static_assert(sizeof(T) == 0, "no YAML decoding for this type");
  }
}

// An error about an input node, with the node's place appended (see
// yaml::WithPlace) and, where `accepted` holds a value that the node's text
// differs from only in case or by a letter or two, that value suggested.
Error InputError(std::string_view message, const morvath::common::yaml::Node& node,
                 std::span<const std::string_view> accepted = {});
// A constructor's error about its inputs, or about the item at `index` of
// its list inputs, with the place of that node appended; the message alone
// where the inputs have no such node.
Error InputsError(const TaskInputs& inputs, std::string_view message, std::optional<size_t> index = std::nullopt);

// Decodes a constructor's inputs into out. No inputs (an absent key, empty
// text, a null document) leave out as it was.
template <class T>
Status DecodeInputs(const TaskInputs& inputs, T& out) {
  auto node = inputs.Root();
  if (!node) return Fail(node.error());
  return DecodeNode(**node, out, inputs.Environment(), inputs.Unread());
}

}  // namespace morvath::agent::task
