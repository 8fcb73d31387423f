// How many terminal columns a text takes, as terminals count them.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::cli {

// Columns of one code point: 0 for combining marks, zero-width characters,
// variation selectors and emoji modifiers; 2 for East Asian wide and
// fullwidth characters and emoji shown as pictures; 1 for the rest. Controls
// count 1 (the renderings show them as escapes before they are measured).
int code_point_width(char32_t c) noexcept;

// The columns of UTF-8 `text`: the sum of its code points' widths. An
// ill-formed byte counts as one column (as U+FFFD would).
std::size_t text_width(std::string_view text) noexcept;

}  // namespace kiv::cli
