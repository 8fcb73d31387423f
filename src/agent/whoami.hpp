// Who the running agent is: the perch named by $KIV.
#pragma once

#include <string>

#include "common/outcomes.hpp"
#include "common/result.hpp"

namespace kiv::agent {

// The agent named by $KIV: `kiv_id` that id, `is_live` true when the perch's
// descriptor has state "live" and its recorded pid names a running process.
// An unset $KIV, one that is not Unicode text, or one that is not a plain id
// gives an error text for people. Throws FatalError when the workspace
// cannot be resolved.
Result<WhoamiOutcome, std::string> whoami_result();

}  // namespace kiv::agent
