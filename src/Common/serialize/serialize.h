// The YAML form of records and document values.
#pragma once

#include <string>

#include "Common/record/record_value.h"
#include "Common/yaml/yaml.h"
#include "Types/error.h"
#include "Types/value.h"

namespace morvath::common::serialize {

// One YAML document (see morvath::common::yaml::Write for the layout). Record fields keep their
// declared order; a bare document value is a generic mapping and has its keys
// sorted at every depth. Document values inside records are written in their
// own order: keep them sorted where they stand for generic mappings.
template <class T>
Result<std::string> MarshalYaml(const T& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return morvath::common::yaml::Write(morvath::common::yaml::SortKeys(value));
  } else {
    return morvath::common::yaml::Write(morvath::common::record::ToValue(value));
  }
}

}  // namespace morvath::common::serialize
