// The JSON-lines form of an inbox message, one object per line:
//   {"id":N,"from":"...","body":"...","created_at":N}
// written compactly in that key order. Texts are written as the result
// records write theirs: ill-formed UTF-8 shows as U+FFFD (the stored bytes
// stay as they are), control characters are escaped, so a line never holds
// a raw line feed.
#pragma once

#include <string>

#include "agent/inbox.hpp"

namespace kiv::agent {

// The message's JSON object, without the line feed.
std::string inbox_json(const InboxMessage& message);

}  // namespace kiv::agent
