// Small JPEG files written by an encoder other than the agent's own, all of
// one 11 x 9 picture whose colour changes from pixel to pixel, each coded in
// another way: progressive with three kinds of sampling and in grey, and
// sequential with restart markers in its data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morvath::testing {

inline constexpr int kPatternWidth = 11;
inline constexpr int kPatternHeight = 9;

// The red, green and blue of the picture's pixel (x, y).
std::array<uint8_t, 3> PatternRgb(int x, int y);

struct CodedPattern {
  std::string Coding;
  bool Progressive = false;
  // Each component's horizontal and vertical sampling factors.
  std::vector<std::array<int, 2>> Sampling;
  std::string Bytes;
};

std::vector<CodedPattern> CodedPatterns();

}  // namespace morvath::testing
