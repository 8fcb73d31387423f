// The list command.
#pragma once

#include "common/outcomes.hpp"

namespace kiv {

// Lists the perches of the kivery directory, sorted by the bytes of their
// names, split into online and offline. Never fails below the kivery
// directory; throws FatalError when the workspace cannot be resolved.
ListOutcome list_result(bool online_only, bool live_only, bool include_ondrel);

}  // namespace kiv
