// An agent id that is known to be plain (is_plain_id, kivery.hpp).
//
// Only PlainId::check makes one, so a function that takes a PlainId never
// checks the id again. A boundary that receives an id as text ($KIV, a
// command-line argument, a frame, a public call given a string) checks it
// once and passes the PlainId on. Library functions that take an id come in
// two forms: the PlainId one, and the text one for callers that hold plain
// text, which checks and then does exactly what the PlainId one does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

class PlainId {
 public:
  // The id when it is plain, else nullopt.
  static std::optional<PlainId> check(std::string_view id);

  const std::string& str() const noexcept { return id_; }
  operator std::string_view() const noexcept { return id_; }

  friend bool operator==(const PlainId&, const PlainId&) = default;

 private:
  explicit PlainId(std::string_view id) : id_(id) {}
  std::string id_;
};

}  // namespace kiv
