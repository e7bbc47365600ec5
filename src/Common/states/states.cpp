#include "Common/states/states.h"

#include "Common/algorithm/algorithm.h"

namespace morvath::common::states {

std::string TaskState::String() const { return morvath::common::algorithm::StructToString(*this); }
std::string StageState::String() const { return morvath::common::algorithm::StructToString(*this); }

}  // namespace morvath::common::states
