/*
 * Takes the listener's process id from GetCurrentProcessId, cast to Pid.
 */
#include <windows.h>

#include "agent/listener_process.hpp"

namespace kiv::agent {

Pid own_process_id() noexcept { return static_cast<Pid>(::GetCurrentProcessId()); }

}  // namespace kiv::agent
