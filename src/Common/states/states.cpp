#include "Common/states/states.h"

#include "Common/algorithm/algorithm.h"

namespace morvath::states {

std::string TaskState::String() const { return algorithm::StructToString(*this); }
std::string StageState::String() const { return algorithm::StructToString(*this); }

}  // namespace morvath::states
