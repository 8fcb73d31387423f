/*
 * Takes the listener's process id from getpid, which cannot fail.
 */
#include <unistd.h>

#include "agent/listener_process.hpp"

namespace kiv::agent {

Pid own_process_id() noexcept { return static_cast<Pid>(::getpid()); }

}  // namespace kiv::agent
