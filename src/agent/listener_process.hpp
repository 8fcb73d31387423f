// The listener's own process id (one file per platform).
#pragma once

#include "common/process.hpp"

namespace kiv::agent {

Pid own_process_id() noexcept;

}  // namespace kiv::agent
