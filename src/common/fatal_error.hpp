// The one exception type of the library.
//
// Thrown for conditions under which a command cannot go on at all (no home
// directory, a workspace directory that cannot be created, a clock before
// 1970). what() is the complete message: the fixed text, ": ", the reason.
// The library never prints or exits; the caller decides what to do with it.
#pragma once

#include <stdexcept>
#include <string>

namespace kiv {

class FatalError : public std::runtime_error {
 public:
  FatalError(const std::string& message, const std::string& reason)
      : std::runtime_error(message + ": " + reason) {}
};

}  // namespace kiv
