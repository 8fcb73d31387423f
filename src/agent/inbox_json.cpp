/*
 * Fills a fixed template with one message's fields.
 */
#include "agent/inbox_json.hpp"

#include <fmt/format.h>

#include "common/outcomes.hpp"

namespace kiv::agent {

std::string inbox_json(const InboxMessage& message) {
  // `{{` and `}}` print single braces; json_string must supply the quotes around texts, as the
  // template has none.
  return fmt::format(R"({{"id":{},"from":{},"body":{},"created_at":{}}})", message.id, json_string(message.from),
                     json_string(message.body), message.created_at);
}

}  // namespace kiv::agent
