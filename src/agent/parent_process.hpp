// Process ids of the running program, for the descriptor it writes and the
// registry entry of its listener.
//
// One implementation file per platform (parent_process_posix.cpp,
// parent_process_win32.cpp), picked by CMake.
#pragma once

#include <cstdint>
#include <optional>

namespace kiv::agent {

// The id of this process.
std::uint32_t own_process_id() noexcept;

// The id of this process's parent process, or nullopt when it cannot be
// told (on Windows the parent may have ended and its id been reused; the
// recorded parent id is returned all the same).
std::optional<std::uint32_t> parent_process_id() noexcept;

}  // namespace kiv::agent
