/*
 * Turns the result records of the commands into compact JSON text. Each to_json builds an object
 * key by key, with free texts repaired by text() and enumeration values named by json_name, and
 * dump() writes it out. Records that also occur inside lists get their object from to_value, so
 * that they look the same alone and nested. The order of the assignments is the order of the keys
 * in the output, so moving one changes the text.
 */
#include "common/outcomes.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace kiv {
namespace {

// ordered_json keeps the keys in insertion order, which is the field order.
using Json = nlohmann::ordered_json;

// Texts are repaired before they reach the writer, so that each ill-formed
// sequence becomes exactly one U+FFFD by the same rule everywhere.
Json text(std::string_view s) {
  return is_valid_utf8(s) ? Json(std::string(s)) : Json(sanitize_utf8(s));
}

Json to_value(const PerchInfo& o) {
  Json j = Json::object();
  j["id"] = text(o.id);
  j["pending"] = o.pending;
  j["state"] = text(o.state);
  j["online"] = o.online;
  j["is_live"] = o.is_live;
  return j;
}

Json to_value(const DoctorCheck& o) {
  Json j = Json::object();
  j["name"] = text(o.name);
  j["status"] = text(o.status);
  j["detail"] = text(o.detail);
  return j;
}

// `if constexpr` drops the branch not taken for T, which is needed because std::string has no
// to_value overload.
template <class T>
Json list_of(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json a = Json::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      a.push_back(text(item));
    } else {
      a.push_back(to_value(item));
    }
  }
  return a;
}

// Compact form: no indentation, no white space, UTF-8 written as is.
std::string dump(const Json& j) {
  // An indent of -1 selects the one-line form, and `false` leaves non-ASCII characters unescaped.
  // With `replace`, ill-formed UTF-8 would be substituted where the default handler throws.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string json_string(std::string_view s) { return dump(text(s)); }

std::string_view json_name(SendStatus status) noexcept {
  switch (status) {
    case SendStatus::Sent: return "sent";
    case SendStatus::Queued: return "queued";
    case SendStatus::NoPerch: return "no_perch";
    case SendStatus::EmptyMessage: return "empty_message";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "";
}

std::string_view json_name(RingStatus status) noexcept {
  switch (status) {
    case RingStatus::SentAndReplied: return "sent_and_replied";
    case RingStatus::Queued: return "queued";
    case RingStatus::NoPerch: return "no_perch";
    case RingStatus::EmptyMessage: return "empty_message";
    case RingStatus::NoReply: return "no_reply";
  }
  return "";
}

std::string_view json_name(StopMode mode) noexcept {
  switch (mode) {
    case StopMode::Single: return "single";
    case StopMode::All: return "all";
  }
  return "";
}

std::string to_json(const SendOutcome& o) {
  Json j = Json::object();
  j["target"] = text(o.target);
  j["status"] = std::string(json_name(o.status));
  j["queued"] = o.queued;
  return dump(j);
}

std::string to_json(const RingOutcome& o) {
  Json j = Json::object();
  j["target"] = text(o.target);
  j["status"] = std::string(json_name(o.status));
  // The key is always written: no reply gives null, which stays distinct from an empty reply, "".
  j["reply"] = o.reply ? text(*o.reply) : Json(nullptr);
  return dump(j);
}

std::string to_json(const WhoamiOutcome& o) {
  Json j = Json::object();
  j["kiv_id"] = text(o.kiv_id);
  j["is_live"] = o.is_live;
  return dump(j);
}

std::string to_json(const PerchInfo& o) { return dump(to_value(o)); }

std::string to_json(const ListOutcome& o) {
  Json j = Json::object();
  j["online"] = list_of(o.online);
  j["offline"] = list_of(o.offline);
  return dump(j);
}

std::string to_json(const StopOutcome& o) {
  Json j = Json::object();
  j["stopped"] = list_of(o.stopped);
  j["mode"] = std::string(json_name(o.mode));
  return dump(j);
}

std::string to_json(const DoctorCheck& o) { return dump(to_value(o)); }

std::string to_json(const DoctorOutcome& o) {
  Json j = Json::object();
  j["checks"] = list_of(o.checks);
  // The counts are written as the record holds them; they are not worked out from `checks`.
  j["pass_count"] = o.pass_count;
  j["warn_count"] = o.warn_count;
  j["fail_count"] = o.fail_count;
  return dump(j);
}

}  // namespace kiv
