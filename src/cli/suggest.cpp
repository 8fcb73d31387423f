/*
 * Picks one suggestion for a mistyped word in two stages: the closest name by edit distance, then,
 * if none is close enough, a name that the word begins. The distance function fills a whole table
 * per pair, so the caller bounds both lengths before using it.
 */
#include "cli/suggest.hpp"

#include <algorithm>
#include <limits>

namespace kiv::cli {
namespace {

// Optimal string alignment distance between `a` and `b`, by bytes.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one: "ab" to "ba" takes d[0][0] + 1 = 1, where two
      // substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names) {
  if (word.empty() || std::find(names.begin(), names.end(), word) != names.end()) return std::nullopt;
  // Long inputs are not worth the quadratic table.
  if (word.size() > 256) return std::nullopt;
  const std::size_t limit = word.size() <= 4 ? 1 : 2;
  std::optional<std::string> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& name : names) {
    if (name.size() > 256) continue;
    const std::size_t distance = edit_distance(word, name);
    // The strict comparison keeps the earliest of equally near names, so the order of `names`
    // decides ties.
    if (distance <= limit && distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  if (best) return best;
  // One or two characters are too little for a prefix guess.
  if (word.size() < 3) return std::nullopt;
  std::optional<std::string> prefixed;
  for (const auto& name : names) {
    if (!name.starts_with(word)) continue;
    if (prefixed) return std::nullopt;  // more than one: no guess
    prefixed = name;
  }
  return prefixed;
}

}  // namespace kiv::cli
