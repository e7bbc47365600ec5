#include "Common/text/near.h"

#include <algorithm>
#include <vector>

namespace morvath::common::text {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits between a and b, case ignored (the optimal string alignment
// distance): only ever asked of names, so the table stays small; a text
// longer than any name by more than two letters is never near one.
size_t Edits(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string_view NearestName(std::string_view text, std::span<const std::string_view> names) {
  if (std::find(names.begin(), names.end(), text) != names.end()) return {};
  std::string_view best;
  size_t bestEdits = 3;
  for (const std::string_view name : names) {
    const size_t longer = std::max(text.size(), name.size());
    const size_t shorter = std::min(text.size(), name.size());
    if (longer - shorter >= bestEdits) continue;
    const size_t edits = Edits(text, name);
    const size_t allowed = shorter > 4 ? 2 : 1;
    if (edits <= allowed && edits < bestEdits) {
      best = name;
      bestEdits = edits;
    }
  }
  return best;
}

}  // namespace morvath::common::text
