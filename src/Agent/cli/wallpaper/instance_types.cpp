/*
 * Checks the text forms of memory sizes and network ratings, and looks instance types up in one
 * table that is built on first use and shared by every caller. LookUpInstanceType returns the
 * entry, or nullopt for an unknown type.
 */
#include "Agent/cli/wallpaper/instance_types.h"

#include <algorithm>
#include <array>

namespace morvath::agent::cli::wallpaper {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A whole number, or a decimal with one to three places.
bool IsGigabits(std::string_view s) {
  const size_t point = s.find('.');
  if (point == std::string_view::npos) return AllDigits(s);
  const std::string_view places = s.substr(point + 1);
  // "2.5" and "0.125" pass; "1.2345", ".5" and "5." fail, since both sides must hold a digit.
  return AllDigits(s.substr(0, point)) && AllDigits(places) && places.size() <= 3;
}

}  // namespace

const InstanceTypeTable& instanceTypeTable() {
  static const InstanceTypeTable table;
  return table;
}

std::optional<InstanceTypeInfo> LookUpInstanceType(const InstanceTypeTable& table, std::string_view type) {
  auto it = table.find(type);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool IsMemoryText(std::string_view text) {
  // Accepts "512 MB", "16 GB" or bare digits; a unit with no number fails.
  if (EndsWith(text, " MB")) return AllDigits(text.substr(0, text.size() - 3));
  if (EndsWith(text, " GB")) return AllDigits(text.substr(0, text.size() - 3));
  return AllDigits(text);
}

bool IsNetworkText(std::string_view text) {
  constexpr std::array<std::string_view, 5> kRatings = {"Very Low", "Low", "Low to Moderate", "Moderate", "High"};
  if (std::find(kRatings.begin(), kRatings.end(), text) != kRatings.end()) return true;
  constexpr std::string_view kUpTo = "Up to ", kUnit = " Gigabit";
  // The prefix is optional: "Up to 10 Gigabit" and "25 Gigabit" pass, "10 Gigabits" fails.
  if (text.starts_with(kUpTo)) text.remove_prefix(kUpTo.size());
  return EndsWith(text, kUnit) && IsGigabits(text.substr(0, text.size() - kUnit.size()));
}

}  // namespace morvath::agent::cli::wallpaper
