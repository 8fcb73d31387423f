// What the kiv tool's commands share for their output and input.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"
#include "cli/render.hpp"

namespace kiv::cli {

// Writes the bytes as they are; errors show later in the final flush.
void write_out(std::FILE* stream, std::string_view text);

// Standard input, whole, as the bytes it holds. A read error ends the text
// where it happened.
std::string read_standard_input();

// The message that MESSAGE... words give: a single "-" reads it whole from
// standard input, any other words are joined with single blanks. With
// `announce`, someone typing at a terminal is told first (on standard error)
// how to end the message.
std::string message_body(const std::vector<std::string>& words, bool announce);

// One line of standard input without its line end and surrounding blanks
// (an answer typed at a prompt); empty at the end of input.
std::string read_answer_line();

// $KIV when it is set to Unicode text, else the empty text.
std::string default_sender();

// The record as its JSON line (json) or as its rendering for people.
template <class Record>
void print_record(const Record& record, bool json) {
  if (json) {
    write_out(stdout, kiv::to_json(record) + "\n");
  } else {
    write_out(stdout, render(record, style_for_stdout()));
  }
}

}  // namespace kiv::cli
