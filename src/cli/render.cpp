/*
 * Turns outcome records into finished text for a terminal. Text from a record is first made
 * printable, then measured, and only then coloured, because escape sequences would otherwise be
 * counted as columns. The render() overloads build strings and write nothing themselves; the Style
 * they receive decides on colour, and style_for_stdout() derives one from the environment and the
 * terminal. render_remedies() reads the same doctor record as its render() overload and adds
 * uncoloured advice.
 */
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
  // Reached for None, which breaks out of the switch: no sequence at all.
  return "";
}

// `text` (already printable) in `colour` when the style asks for colour.
std::string paint(std::string_view text, Colour colour, Style style) {
  // Plain text returns early so that it does not carry a stray reset sequence either.
  if (!style.colour || colour == Colour::None) return std::string(text);
  // The reset ends every attribute, not just this colour, so painted text must not be nested: the
  // inner reset would also end the outer colour.
  return fmt::format("{}{}\x1b[0m", sgr(colour), text);
}

// `text` (already printable) padded with blanks to `width` columns.
std::string pad_right(std::string_view text, std::size_t width) {
  const std::size_t w = display_width(text);
  // The sizes are unsigned, so a text wider than `width` needs the guard: 5 - 7 would wrap to a
  // huge count. Such a text is neither padded nor cut.
  return std::string(text) + std::string(w < width ? width - w : 0, ' ');
}

std::string_view yes_no(bool flag) { return flag ? "yes" : "no"; }

// Matches the raw status word exactly, case included; an unknown word is shown without colour.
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
  // An error other than NotUnicode counts as unset, so only a non-empty or undecodable value turns
  // colour off.
  const bool no_colour_set = no_colour ? !no_colour->empty() : no_colour.error().kind == EnvError::Kind::NotUnicode;
  const auto term = env_text("TERM");
  // A TERM that cannot be read does not count as dumb; the terminal check below then decides
  // alone.
  const bool dumb = term && *term == "dumb";
  return Style{.colour = !no_colour_set && !dumb && stdout_is_colour_terminal()};
}

std::string printable(std::string_view text) {
  // Sanitising comes first so that the loop sees well-formed UTF-8, where a 0xC2 lead byte is
  // followed by its continuation byte.
  const std::string clean = sanitize_utf8(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the `< 0x20` test and be
    // escaped as controls. The cast keeps multi-byte characters intact.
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
  // Only a status outside the cases above gets here; it renders as an empty text.
  return {};
}

std::string render(const ListOutcome& outcome, const std::vector<kiv::PerchReach>& reach, Style style) {
  if (outcome.online.empty() && outcome.offline.empty()) return "no perches\n";

  // One cell: its plain text (for the width) and its colour.
  struct Cell {
    std::string text;
    Colour colour = Colour::None;
  };
  std::vector<std::array<Cell, 6>> rows;
  // Counts rows across both lists, because `reach` is one flat sequence: with two online perches,
  // the first offline one takes reach[2]. It must therefore advance once per perch, in this list
  // order.
  std::size_t at = 0;
  for (const auto* list : {&outcome.online, &outcome.offline}) {
    for (const auto& perch : *list) {
      // When `reach` is shorter than the lists, the remaining rows use a default entry instead of
      // reading past its end.
      const kiv::PerchReach r = at < reach.size() ? reach[at] : kiv::PerchReach{};
      ++at;
      // The dim "-" stays unless the process is known to be running or ended.
      Cell process{"-", Colour::Dim};
      if (r.process == kiv::ProcessRun::Running) process = {"running", Colour::Green};
      // A process that ended without closing its perch (a crash) stands out.
      if (r.process == kiv::ProcessRun::Ended) process = {"ended", perch.online ? Colour::None : Colour::Yellow};
      rows.push_back({Cell{printable(perch.id)}, Cell{printable(perch.state)}, process,
                      Cell{std::string(yes_no(perch.online)), perch.online ? Colour::Green : Colour::Dim},
                      Cell{std::string(yes_no(r.listener)), r.listener ? Colour::Green : Colour::Dim},
                      Cell{std::to_string(perch.pending), perch.pending > 0 ? Colour::Yellow : Colour::None}});
    }
  }

  const std::array<std::string_view, 6> headers{"ID", "STATE", "PROCESS", "ONLINE", "LISTENER", "PENDING"};
  std::array<std::size_t, 6> width{};
  // Starting from the header widths keeps a column from becoming narrower than its title: PENDING
  // takes 7 columns, so a lone count of 3 gets six blanks before it.
  for (std::size_t c = 0; c < headers.size(); ++c) width[c] = display_width(headers[c]);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], display_width(row[c].text));
  }

  // Padding is added outside the colour sequences so columns stay aligned;
  // the last column (a count) is aligned right.
  const auto line = [&](const std::array<std::string, 6>& texts, const std::array<Colour, 6>& colours) {
    std::string out;
    for (std::size_t c = 0; c < texts.size(); ++c) {
      const std::size_t w = display_width(texts[c]);
      const std::string blanks(w < width[c] ? width[c] - w : 0, ' ');
      // The last column puts its blanks in front, which aligns the counts right and leaves no
      // trailing blanks on the line.
      if (c + 1 == texts.size()) {
        out += blanks + paint(texts[c], colours[c], style);
      } else {
        out += paint(texts[c], colours[c], style) + blanks + "  ";
      }
    }
    return out + "\n";
  };
  std::string out;
  {
    std::array<std::string, 6> texts;
    for (std::size_t c = 0; c < headers.size(); ++c) texts[c] = std::string(headers[c]);
    // The header goes through the same lambda as the rows, so both share widths and gaps.
    out += line(texts, {Colour::Bold, Colour::Bold, Colour::Bold, Colour::Bold, Colour::Bold, Colour::Bold});
  }
  for (const auto& row : rows) {
    std::array<std::string, 6> texts;
    std::array<Colour, 6> colours{};
    for (std::size_t c = 0; c < row.size(); ++c) {
      texts[c] = row[c].text;
      colours[c] = row[c].colour;
    }
    out += line(texts, colours);
  }
  return out;
}

std::string render(const StopOutcome& outcome, Style style) {
  const std::string label = paint("stopped", Colour::Green, style);
  // Mode All keeps its label even when nothing was stopped; in the other modes an empty list gives
  // a plain sentence without the label.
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
    // Widths are taken from the printable form, the one that is shown: a tab in a name counts as
    // the two characters of its escape.
    status_width = std::max(status_width, display_width(printable(check.status)));
    name_width = std::max(name_width, display_width(printable(check.name)));
  }

  std::string out;
  for (const auto& check : outcome.checks) {
    const std::string status = printable(check.status);
    out += paint(status, check_colour(check.status), style);
    // Cannot wrap below zero: status_width is the maximum over these same printable texts.
    out += std::string(status_width - display_width(status), ' ');
    out += fmt::format("  {}  {}\n", pad_right(printable(check.name), name_width), printable(check.detail));
  }
  // The totals come from the record and are not recounted from the checks. Warn and fail counts
  // are coloured only above zero, while the pass count is green even at zero.
  out += fmt::format("{} pass, {} warn, {} fail\n", paint(std::to_string(outcome.pass_count), Colour::Green, style),
                     paint(std::to_string(outcome.warn_count), outcome.warn_count > 0 ? Colour::Yellow : Colour::None,
                           style),
                     paint(std::to_string(outcome.fail_count), outcome.fail_count > 0 ? Colour::Red : Colour::None,
                           style));
  return out;
}

// Collects flags over all checks before writing, so a remedy appears at most once however many
// checks call for it, and in a fixed order: note, layout, dead processes.
std::string render_remedies(const DoctorOutcome& outcome, bool fix_ran) {
  bool layout = false;
  bool dead = false;
  bool env = false;
  for (const auto& check : outcome.checks) {
    if (check.status == "pass") continue;
    if (check.name == "vantle layout") layout = true;
    if (check.name == "env vars") env = true;
    // A registry check counts as repairable only when it warns; one that fails does not lead to
    // the --fix line.
    const bool repairable = check.name.starts_with("perch:") || check.name.starts_with("pid:") ||
                            (check.name == "registry" && check.status == "warn");
    // Once a fix has run, whatever is still reported does not bring up the same command again.
    if (repairable && !fix_ran) dead = true;
  }
  std::string out;
  if (env) {
    out += "note: $KIV and $LIVE are set in an agent's session (kiv's session-start hook writes them into Claude "
           "Code's $CLAUDE_ENV_FILE: run kiv hook install once, then start Claude Code with KIV=ID); outside one, "
           "this warning is expected\n";
  }
  if (layout) out += "to repair: kiv init (creates the missing directories)\n";
  if (dead) out += "to repair: kiv doctor --fix (clears what belongs to ended processes)\n";
  return out;
}

}  // namespace kiv::cli
