// Checks of option values that name the rule a value breaks ("must be at
// least 1", "port out of range"), for CLI11's ->check(); the message comes
// out as "--OPTION: RULE" with exit status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>

namespace kiv::cli {

// A whole number from `min` to `max` (decimal digits, a leading minus for a
// negative one).
CLI::Validator whole_number(std::int64_t min, std::int64_t max);

// A numeric listening address: "a.b.c.d:port" or "[ipv6]:port" with a port
// from 0 to 65535.
CLI::Validator numeric_address();

}  // namespace kiv::cli
