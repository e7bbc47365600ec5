// JSON decoding facade of the dependency record: object keys matched to a
// record's JSON names, an exact match first, otherwise without regard to case;
// unknown keys ignored.
#pragma once

#include <string_view>

#include "Common/json/json.h"

namespace morvath::dependencies::json {

class Json {
 public:
  virtual ~Json() = default;
  // The decoded document; the decoder's own error unchanged.
  virtual Result<Value> Unmarshal(std::string_view bytes) = 0;

  template <class T>
  Status UnmarshalInto(std::string_view bytes, T& target) {
    auto v = Unmarshal(bytes);
    if (!v) return Fail(v.error());
    return morvath::common::record::FromValue(*v, target, morvath::common::record::DecodeOptions{.caseInsensitiveKeys = true});
  }
};

class StandardJson final : public Json {
 public:
  Result<Value> Unmarshal(std::string_view bytes) override { return morvath::common::json::Parse(bytes); }
};

}  // namespace morvath::dependencies::json
