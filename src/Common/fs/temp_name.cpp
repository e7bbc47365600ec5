#include "Common/fs/temp_name.h"

#include <cstring>

#include "Common/fs/path_error.h"
#include "Common/runner/random.h"

namespace morvath::common::fs {

Result<std::string> TempName(std::string_view op, std::string_view pattern, uint32_t number) {
  if (pattern.find_first_of("\\/") != std::string_view::npos) {
    return Fail(PathError(op, pattern, Error("pattern contains path separator")));
  }
  std::string n = std::to_string(number);
  auto star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::string(pattern) + n;
  return std::string(pattern.substr(0, star)) + n + std::string(pattern.substr(star + 1));
}

Result<std::string> RandomTempName(std::string_view op, std::string_view pattern) {
  char bytes[sizeof(uint32_t)];
  if (auto st = morvath::common::runner::FillRandom(bytes); !st) return Fail(st.error());
  uint32_t number = 0;
  std::memcpy(&number, bytes, sizeof number);
  return TempName(op, pattern, number);
}

}  // namespace morvath::common::fs
