#include "cli/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/system.hpp"
#include "common/utf8.hpp"
#include "cli/console.hpp"
#include "cli/text_width.hpp"

namespace kiv::cli {
namespace {

enum class Colour { None, Green, Yellow, Red, Dim, Bold };

std::string_view sgr(Colour colour) {
  switch (colour) {
    case Colour::Green: return "\x1b[32m";
    case Colour::Yellow: return "\x1b[33m";
    case Colour::Red: return "\x1b[31m";
    case Colour::Dim: return "\x1b[2m";
    case Colour::Bold: return "\x1b[1m";
    case Colour::None: break;
  }
  return "";
}

// `text` (already printable) in `colour` when the style asks for colour.
std::string paint(std::string_view text, Colour colour, Style style) {
  if (!style.colour || colour == Colour::None) return std::string(text);
  return fmt::format("{}{}\x1b[0m", sgr(colour), text);
}

// `text` (already printable) padded with blanks to `width` columns.
std::string pad_right(std::string_view text, std::size_t width) {
  const std::size_t w = display_width(text);
  return std::string(text) + std::string(w < width ? width - w : 0, ' ');
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t w = display_width(text);
  return std::string(w < width ? width - w : 0, ' ') + std::string(text);
}

std::string_view yes_no(bool flag) { return flag ? "yes" : "no"; }

Colour check_colour(std::string_view status) {
  if (status == "pass") return Colour::Green;
  if (status == "warn") return Colour::Yellow;
  if (status == "fail") return Colour::Red;
  return Colour::None;
}

std::string joined_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += printable(id);
  }
  return out;
}

}  // namespace

Style style_for_stdout() {
  // NO_COLOR counts when it holds something (a value that is not Unicode
  // text does); an empty NO_COLOR is as good as none.
  const auto no_colour = env_text("NO_COLOR");
  const bool no_colour_set = no_colour ? !no_colour->empty() : no_colour.error().kind == EnvError::Kind::NotUnicode;
  const auto term = env_text("TERM");
  const bool dumb = term && *term == "dumb";
  return Style{.colour = !no_colour_set && !dumb && stdout_is_colour_terminal()};
}

std::string printable(std::string_view text) {
  const std::string clean = sanitize_utf8(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const auto byte = static_cast<unsigned char>(clean[i]);
    if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the C1 controls, which some terminals obey.
      out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(clean[i + 1]));
      ++i;
    } else {
      out += clean[i];
    }
  }
  return out;
}

std::size_t display_width(std::string_view text) { return text_width(text); }

std::string render(const SendOutcome& outcome, Style style) {
  const std::string target = printable(outcome.target);
  switch (outcome.status) {
    case SendStatus::Sent:
      return fmt::format("{} to {}\n", paint("sent", Colour::Green, style), target);
    case SendStatus::Queued:
      return fmt::format("{} for {} (not online)\n", paint("queued", Colour::Yellow, style), target);
    case SendStatus::NoPerch:
      return fmt::format("{} for {}: nothing was sent\n", paint("no perch", Colour::Red, style), target);
    case SendStatus::EmptyMessage:
      return fmt::format("{}: nothing was sent to {}\n", paint("empty message", Colour::Red, style), target);
  }
  return {};
}

std::string render(const ListOutcome& outcome, Style style) {
  if (outcome.online.empty() && outcome.offline.empty()) return "no perches\n";

  struct Row {
    std::string id;
    std::string state;
    std::string pending;
    bool online;
    bool live;
  };
  std::vector<Row> rows;
  for (const auto* list : {&outcome.online, &outcome.offline}) {
    for (const auto& perch : *list) {
      rows.push_back(Row{printable(perch.id), printable(perch.state), std::to_string(perch.pending),
                         perch.online, perch.is_live});
    }
  }

  const std::array<std::string_view, 5> headers{"ID", "STATE", "PENDING", "ONLINE", "LIVE"};
  std::array<std::size_t, 5> width{};
  for (std::size_t c = 0; c < headers.size(); ++c) width[c] = display_width(headers[c]);
  for (const auto& row : rows) {
    width[0] = std::max(width[0], display_width(row.id));
    width[1] = std::max(width[1], display_width(row.state));
    width[2] = std::max(width[2], display_width(row.pending));
  }
  width[3] = std::max<std::size_t>(width[3], 3);  // "yes"

  std::string out;
  const std::string header = fmt::format("{}  {}  {}  {}  {}", pad_right(headers[0], width[0]),
                                         pad_right(headers[1], width[1]), pad_left(headers[2], width[2]),
                                         pad_right(headers[3], width[3]), headers[4]);
  out += paint(header, Colour::Bold, style) + "\n";
  for (const auto& row : rows) {
    // Padding is added outside the colour sequences so columns stay aligned.
    const std::string online = paint(yes_no(row.online), row.online ? Colour::Green : Colour::Dim, style) +
                               std::string(width[3] - yes_no(row.online).size(), ' ');
    out += fmt::format("{}  {}  {}  {}  {}\n", pad_right(row.id, width[0]), pad_right(row.state, width[1]),
                       pad_left(row.pending, width[2]), online,
                       paint(yes_no(row.live), row.live ? Colour::Green : Colour::Dim, style));
  }
  return out;
}

std::string render(const StopOutcome& outcome, Style style) {
  const std::string label = paint("stopped", Colour::Green, style);
  if (outcome.mode == StopMode::All) {
    if (outcome.stopped.empty()) return fmt::format("{} all: no perches\n", label);
    return fmt::format("{} all: {}\n", label, joined_ids(outcome.stopped));
  }
  if (outcome.stopped.empty()) return "nothing stopped\n";
  return fmt::format("{} {}\n", label, joined_ids(outcome.stopped));
}

std::string render(const DoctorOutcome& outcome, Style style) {
  std::size_t status_width = 0;
  std::size_t name_width = 0;
  for (const auto& check : outcome.checks) {
    status_width = std::max(status_width, display_width(printable(check.status)));
    name_width = std::max(name_width, display_width(printable(check.name)));
  }

  std::string out;
  for (const auto& check : outcome.checks) {
    const std::string status = printable(check.status);
    out += paint(status, check_colour(check.status), style);
    out += std::string(status_width - display_width(status), ' ');
    out += fmt::format("  {}  {}\n", pad_right(printable(check.name), name_width), printable(check.detail));
  }
  out += fmt::format("{} pass, {} warn, {} fail\n", paint(std::to_string(outcome.pass_count), Colour::Green, style),
                     paint(std::to_string(outcome.warn_count), outcome.warn_count > 0 ? Colour::Yellow : Colour::None,
                           style),
                     paint(std::to_string(outcome.fail_count), outcome.fail_count > 0 ? Colour::Red : Colour::None,
                           style));
  return out;
}

std::string render_remedies(const DoctorOutcome& outcome, bool fix_ran) {
  bool layout = false;
  bool dead = false;
  bool env = false;
  for (const auto& check : outcome.checks) {
    if (check.status == "pass") continue;
    if (check.name == "vantle layout") layout = true;
    if (check.name == "env vars") env = true;
    const bool repairable = check.name.starts_with("perch:") || check.name.starts_with("pid:") ||
                            (check.name == "registry" && check.status == "warn");
    if (repairable && !fix_ran) dead = true;
  }
  std::string out;
  if (env) out += "note: agent sessions set $KIV and $LIVE; outside one, this warning is expected\n";
  if (layout) out += "to repair: kiv init (creates the missing directories)\n";
  if (dead) out += "to repair: kiv doctor --fix (clears what belongs to ended processes)\n";
  return out;
}

}  // namespace kiv::cli
