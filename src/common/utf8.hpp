// UTF-8 validation and repair.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Returns `bytes` with each ill-formed sequence replaced by U+FFFD, following
// the "maximal subpart" practice of Unicode (one U+FFFD per maximal prefix of a
// valid sequence, or per lone byte). Valid input comes back unchanged.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace kiv
