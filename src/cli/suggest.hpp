// "Did you mean ...?" for a mistyped command, option or agent id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// The name among `names` that `word` most likely misspells: the nearest by
// edit distance (insertions, deletions, substitutions and swaps of two
// neighbours each count one), at most 1 for words of up to four characters
// and 2 for longer ones; failing that, the one name that begins with `word`
// (three characters or more). nullopt when none fits or `word` is a name.
std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names);

}  // namespace kiv::cli
