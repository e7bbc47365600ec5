#include "Common/fs/temp_name.h"

#include <mutex>
#include <random>

#include "Common/fs/path_error.h"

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

uint32_t RandomTempNumber() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(gen());
}

}  // namespace morvath::common::fs
