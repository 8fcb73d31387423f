/*
 * Reads both ids from the system on each call, caching nothing.
 */
#include <unistd.h>

#include "agent/parent_process.hpp"

namespace kiv::agent {

std::uint32_t own_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> parent_process_id() noexcept {
  const pid_t parent = ::getppid();
  // On Linux, getppid gives 0 when the parent is outside this PID namespace.
  if (parent <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

}  // namespace kiv::agent
