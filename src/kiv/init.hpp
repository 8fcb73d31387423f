// The init command: makes the workspace ready for its first use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kiv {

struct InitOutcome {
  std::filesystem::path workspace;       // the workspace root
  std::vector<std::filesystem::path> created;  // the directories made by this run, parents first
};

// Creates the workspace root and every directory the doctor's layout check
// expects (kivery, ondrels/tracked, quarns, status, logs_latest), each that
// is missing, with its missing parents. What this run creates from the root
// down is owner-only (0700) on POSIX; directories that exist are left as they
// are. Running it again creates nothing.
//
// Error: a text for people naming the path, when one of them exists but is
// not a directory, or cannot be created; what was created before stays.
// Throws FatalError when there is no usable home directory.
Result<InitOutcome, std::string> init_workspace();

}  // namespace kiv
