/*
 * Turns the text of a perch's descriptor into an InfoJson under strict rules, and answers single
 * questions from it. parse_descriptor feeds the text to an event-driven reader, which remembers
 * the field named by the latest key and judges the value that follows by it; a final step then
 * looks for required fields that never came. The functions that take a perch path each read the
 * file anew, so two calls in a row may see different contents.
 */
#include "common/types.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <set>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/utf8.hpp"

namespace kiv {

namespace {

struct StateName {
  PerchState state;
  std::string_view file;
  std::string_view display;
};

// Serves parsing and both name functions. The error text for an unknown state in
// DescriptorReader::string lists the file names by hand, so a new state has to be added there too.
constexpr std::array<StateName, 6> kStates{{
    {PerchState::Listener, "listener", "Listener"},
    {PerchState::Live, "live", "Live"},
    {PerchState::Ondrel, "ondrel", "Ondrel"},
    {PerchState::Tolm, "tolm", "Tolm"},
    {PerchState::Ruvel, "ruvel", "Ruvel"},
    {PerchState::Working, "working", "Working"},
}};

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

enum class Field { KivId, Started, Mode, Pid, SessionId, State, ParentPid, ParentId, AgentId, Other };

// The order decides which missing field is reported first: an empty object gives "missing field
// `kiv_id`".
constexpr std::array<std::pair<std::string_view, Field>, 9> kFields{{
    {"kiv_id", Field::KivId},
    {"started", Field::Started},
    {"mode", Field::Mode},
    {"pid", Field::Pid},
    {"session_id", Field::SessionId},
    {"state", Field::State},
    {"parent_pid", Field::ParentPid},
    {"parent_id", Field::ParentId},
    {"agent_id", Field::AgentId},
}};

// Event-driven reader. A generic JSON-to-tree parse would silently keep the
// last of two duplicate keys and accept 4242.0 where an integer is required;
// here every value is checked as it arrives, and the first problem ends the
// parse with its error text.
class DescriptorReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  // Each handler returns true to go on and false to end the parse, after leaving its reason in
  // error_.
  bool null() override { return scalar("null", Kind::Null); }
  bool boolean(bool v) override { return scalar(v ? "boolean `true`" : "boolean `false`", Kind::Other); }
  // The library reports integers written without a minus sign through number_unsigned, so mostly
  // negative ones arrive here; "-0" arrives as 0 and counts as unsigned.
  bool number_integer(json::number_integer_t v) override {
    if (v >= 0) return unsigned_value(static_cast<std::uint64_t>(v));
    return scalar("integer `" + std::to_string(v) + "`", Kind::Other);
  }
  bool number_unsigned(json::number_unsigned_t v) override { return unsigned_value(v); }
  // An integer too large for 64 bits also arrives here. The raw text keeps the number in the
  // message as it was written.
  bool number_float(json::number_float_t, const json::string_t& raw) override {
    return scalar("floating point `" + raw + "`", Kind::Other);
  }
  bool string(json::string_t& v) override {
    // Depth 1 is inside the descriptor's own object. Deeper values can only belong to an unknown
    // field and are passed over; at depth 0 the whole document is a string, which is an error.
    if (depth_ != 1) return depth_ > 1 || top_level_error("string");
    switch (field_) {
      case Field::KivId: info_.kiv_id = v; break;
      case Field::Started: info_.started = v; break;
      case Field::Mode: info_.mode = v; break;
      case Field::SessionId: info_.session_id = v; break;
      case Field::ParentId: info_.parent_id = v; break;
      case Field::AgentId: info_.agent_id = v; break;
      // Even "4242" stays text, so recorded_pid gives nullopt for it.
      case Field::Pid: info_.pid.value = v; break;
      case Field::State: {
        for (const auto& s : kStates) {
          if (s.file == v) {
            info_.state = s.state;
            return true;
          }
        }
        return fail("unknown variant `" + v + "`, expected one of `listener`, `live`, `ondrel`, `tolm`, `ruvel`, `working`");
      }
      case Field::ParentPid: return type_error("string \"" + v + "\"", "u32");
      case Field::Other: break;
    }
    return true;
  }
  bool binary(json::binary_t&) override { return scalar("bytes", Kind::Other); }

  bool start_object(std::size_t) override { return open_container("map"); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open_container("sequence"); }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(json::string_t& k) override {
    // Keys of nested objects are neither checked for duplicates nor allowed to change field_,
    // which still names the enclosing unknown field.
    if (depth_ != 1) return true;
    // Unknown keys count too: {"x":1,"x":2} is refused.
    if (!seen_keys_.insert(k).second) return fail("duplicate field `" + k + "`");
    field_ = Field::Other;
    for (const auto& [name, f] : kFields) {
      if (name == k) field_ = f;
    }
    if (field_ != Field::Other) seen_.insert(field_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps the first error.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  // Called once the whole text was read without error.
  Result<InfoJson, std::string> finish() {
    if (!error_.empty()) return unexpected(error_);
    if (!got_object_) return unexpected(std::string("invalid type: expected struct InfoJson"));
    for (const auto& [name, f] : kFields) {
      const bool optional = f == Field::ParentPid || f == Field::ParentId || f == Field::AgentId;
      // seen_ is filled by the key alone; that is enough, because a value of the wrong type has
      // already ended the parse.
      if (!optional && !seen_.count(f)) return unexpected("missing field `" + std::string(name) + "`");
    }
    return info_;
  }

  const std::string& error() const { return error_; }

 private:
  enum class Kind { Null, Other };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool type_error(const std::string& got, std::string_view expected) {
    return fail("invalid type: " + got + ", expected " + std::string(expected));
  }
  bool top_level_error(const std::string& got) { return type_error(got, "struct InfoJson"); }

  // Among the descriptor's fields only an unknown one may hold an object or array. Every accepted
  // opening raises depth_ and its end handler lowers it, so in {"extra":{"pid":true}} the inner
  // pid is met at depth 2 and ignored.
  bool open_container(const char* what) {
    if (depth_ == 0) {
      if (std::string_view(what) != "map") return top_level_error(what);
      got_object_ = true;
    } else if (depth_ == 1) {
      if (field_ == Field::Pid) return fail("data did not match any variant of untagged enum PidValue");
      if (field_ == Field::State) return type_error(what, "variant identifier");
      if (field_ == Field::ParentPid) return type_error(what, "u32");
      if (field_ != Field::Other) return type_error(what, "a string");
    }
    ++depth_;
    return true;
  }

  bool unsigned_value(std::uint64_t v) {
    if (depth_ != 1) return depth_ > 1 || top_level_error("integer");
    if (field_ == Field::Pid) {
      // The range is checked before the cast, which would turn 4294967296 into 0.
      if (v > kU32Max) return fail("data did not match any variant of untagged enum PidValue");
      info_.pid.value = static_cast<std::uint32_t>(v);
      return true;
    }
    if (field_ == Field::ParentPid) {
      if (v > kU32Max) return fail("invalid value: integer `" + std::to_string(v) + "`, expected u32");
      info_.parent_pid = static_cast<std::uint32_t>(v);
      return true;
    }
    // Left are unknown fields, which scalar accepts, and text fields and the state, which it
    // refuses.
    return scalar("integer `" + std::to_string(v) + "`", Kind::Other);
  }

  // A value other than a string or a non-negative integer.
  bool scalar(const std::string& got, Kind kind) {
    if (depth_ != 1) return depth_ > 1 || top_level_error(got);
    switch (field_) {
      case Field::Other: return true;
      case Field::Pid: return fail("data did not match any variant of untagged enum PidValue");
      case Field::ParentPid:
        if (kind == Kind::Null) {
          info_.parent_pid.reset();
          return true;
        }
        return type_error(got, "u32");
      case Field::ParentId:
      case Field::AgentId:
        // Null means the same as leaving the field out: the optional is still empty, since a
        // second key of that name is refused.
        if (kind == Kind::Null) return true;
        return type_error(got, "a string");
      case Field::State: return type_error(got, "variant identifier");
      default: return type_error(got, "a string");
    }
  }

  // The pid 0 and the Listener state are only fillers: finish returns info_ only after both keys
  // were seen.
  InfoJson info_{{}, {}, {}, PidValue{std::uint32_t{0}}, {}, PerchState::Listener, {}, {}, {}};
  std::set<std::string> seen_keys_;
  std::set<Field> seen_;
  Field field_ = Field::Other;
  int depth_ = 0;
  bool got_object_ = false;
  std::string error_;
};

}  // namespace

std::string_view display_name(PerchState state) noexcept {
  for (const auto& s : kStates) {
    if (s.state == state) return s.display;
  }
  return "";
}

std::string_view file_name(PerchState state) noexcept {
  for (const auto& s : kStates) {
    if (s.state == state) return s.file;
  }
  return "";
}

Result<InfoJson, std::string> parse_descriptor(std::string_view text) {
  // The JSON reader would skip a byte-order mark; a descriptor may not have one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return unexpected(std::string("expected value at line 1 column 1"));
  DescriptorReader reader;
  // The last argument makes the parse strict: anything but white space after the object is an
  // error.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                            nlohmann::json::input_format_t::json, true);
  // finish reports any error the reader has recorded; this covers a parse that stopped without
  // one.
  if (!ok && reader.error().empty()) return unexpected(std::string("invalid descriptor"));
  return reader.finish();
}

std::optional<InfoJson> read_descriptor(const std::filesystem::path& perch) {
  auto text = read_file(join(perch, kInfoFile));
  // Ill-formed text is refused, not repaired, so a damaged id cannot pass as a different one.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto parsed = parse_descriptor(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::uint32_t> recorded_pid(const std::filesystem::path& perch) {
  auto info = read_descriptor(perch);
  // A text pid gives the same nullopt as an unreadable descriptor.
  if (!info || !info->pid.is_number()) return std::nullopt;
  return std::get<std::uint32_t>(info->pid.value);
}

std::optional<std::chrono::system_clock::time_point> descriptor_written_at(const std::filesystem::path& perch) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(join(perch, kInfoFile), ec);
  if (ec) return std::nullopt;
  // File times count from an epoch of their own, so they are converted before a caller can compare
  // them with system times.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
}

std::optional<std::uint32_t> recorded_parent_pid(const std::filesystem::path& perch) {
  auto info = read_descriptor(perch);
  if (!info) return std::nullopt;
  // Also nullopt when the descriptor is good but names no parent.
  return info->parent_pid;
}

}  // namespace kiv
