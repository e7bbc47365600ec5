/*
 * Builds temporary names from a caller's pattern and a number, and fixed-length sibling names. The
 * Random variants draw that number from the system's random source and pass on its failure
 * unchanged.
 */
#include "Common/fs/temp_name.h"

#include <cstring>

#include "Common/fs/path_error.h"
#include "Common/runner/random.h"
#include "Types/format.h"

namespace morvath::common::fs {

Result<std::string> TempName(std::string_view op, std::string_view pattern, uint32_t number) {
  if (pattern.find_first_of("\\/") != std::string_view::npos) {
    return Fail(PathError(op, pattern, Error("pattern contains path separator")));
  }
  std::string n = std::to_string(number);
  // Only the last star is replaced: pattern "a*b*c" with number 42 gives "a*b42c".
  auto star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::string(pattern) + n;
  return std::string(pattern.substr(0, star)) + n + std::string(pattern.substr(star + 1));
}

namespace {

Result<uint32_t> RandomNumber() {
  char bytes[sizeof(uint32_t)];
  if (auto st = morvath::common::runner::FillRandom(bytes); !st) return Fail(st.error());
  uint32_t number = 0;
  std::memcpy(&number, bytes, sizeof number);
  return number;
}

}  // namespace

Result<std::string> RandomTempName(std::string_view op, std::string_view pattern) {
  auto number = RandomNumber();
  if (!number) return Fail(number.error());
  return TempName(op, pattern, *number);
}

// The mask keeps the low 20 bits, five hex digits: 0x123456 gives "~mv23456.tmp" and 0xA gives
// "~mv0000A.tmp". That is 12 characters, the length IsSiblingName requires.
std::string SiblingName(uint32_t number) { return Sprintf("~mv%05X.tmp", number & 0xFFFFF); }

bool IsSiblingName(std::string_view name) {
  if (name.size() != 12 || !name.starts_with("~mv") || !name.ends_with(".tmp")) return false;
  for (char c : name.substr(3, 5))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Result<std::string> RandomSiblingName() {
  auto number = RandomNumber();
  if (!number) return Fail(number.error());
  return SiblingName(*number);
}

}  // namespace morvath::common::fs
