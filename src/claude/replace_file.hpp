// Writing a whole file so that readers see either the old or the new text,
// never a part: a temporary file in the same directory, written, flushed,
// closed and renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kiv::claude {

// Replaces (or creates) the file at `path` with `bytes`. An existing file's
// permissions carry over to the new one. On failure the target is as it was,
// the temporary file is removed, and the error text names the path and the
// reason.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kiv::claude
