// Renderings of the result records for people (the tool's output without
// --json).
//
// Every rendering is a complete text of whole lines, each ended by "\n". Texts
// taken from a record pass through printable() first, so a perch name or a
// detail can never send control sequences to the terminal. With colour on,
// status words are wrapped in ANSI colour sequences; alignment is computed
// on the plain text, so columns line up with and without colour.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"
#include "kiv/list.hpp"

namespace kiv::cli {

struct Style {
  bool colour = false;
};

// Colour only when standard output is a terminal, NO_COLOR is unset or
// empty, and TERM is not "dumb".
Style style_for_stdout();

// One line: what became of the message.
std::string render(const SendOutcome& outcome, Style style);
// An aligned table, one row per perch (the online ones, then the offline
// ones): ID, STATE (the descriptor's state word), PROCESS (whether the
// recorded process runs: running, ended, or - when none is recorded), ONLINE
// (what send sees: ready marker and a running process), LISTENER (a running
// listener takes direct deliveries) and PENDING (messages waiting). `reach`
// holds one entry per row, in the same order. "no perches" when both lists
// are empty.
std::string render(const ListOutcome& outcome, const std::vector<kiv::PerchReach>& reach, Style style);
// One line: the ids that were stopped.
std::string render(const StopOutcome& outcome, Style style);
// One line per check (status, name, detail), then a line with the counts.
std::string render(const DoctorOutcome& outcome, Style style);
// What to run about the doctor's findings, one line each, for the end of its
// rendering: "kiv init" for a failed layout check, "kiv doctor --fix" for
// dead things a run without `fix_ran` found; a note on missing $KIV/$LIVE.
// Empty when there is nothing to do.
std::string render_remedies(const DoctorOutcome& outcome, bool fix_ran);

// `text` safe to show on a terminal: ill-formed UTF-8 becomes U+FFFD, and the
// C0 controls, DEL and the C1 controls become visible escapes (\t, \n, \r,
// \x1b, \u009b). Everything else is unchanged.
std::string printable(std::string_view text);

// The number of terminal columns `text` takes: wide characters (CJK, emoji)
// count two, combining marks none (see text_width.hpp).
std::size_t display_width(std::string_view text);

}  // namespace kiv::cli
