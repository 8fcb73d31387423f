// How deep a JSON text nests, told without parsing it.
//
// The JSON library builds and copies values recursively, one call per level:
// a text nested a hundred thousand levels deep runs the stack out, in the
// parser already. Texts that come from outside are measured here first and
// refused when they nest deeper than a reader of them needs.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv {

// Nesting that every JSON text kiv reads stays within, with room to spare:
// settings files and protocol messages nest a few levels; a parser at this
// depth uses a small part of the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when no bracket of `text` ('[' or '{') opens more than `max_depth`
// levels deep. Brackets inside strings do not count. The scan follows the
// lexical rules of JSON for strings and accepts any text: a text that is not
// JSON is measured up to where a parser would stop, so a parser never goes
// deeper than the scan saw.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth) noexcept;

}  // namespace kiv
