/*
 * Moves bytes between the commands and the standard streams, and settles what a message says and
 * who sends it when the command line leaves that open.
 */
#include "cli/output.hpp"

#include "common/system.hpp"
#include "cli/console.hpp"

namespace kiv::cli {

void write_out(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

std::string read_standard_input() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, n);
    // A short count means end of input or a read error; exactly 4096 bytes therefore take a second
    // read, which returns 0.
    if (n < sizeof buffer) break;
  }
  return text;
}

std::string message_body(const std::vector<std::string>& words, bool announce) {
  if (words.size() == 1 && words.front() == "-") {
    if (announce && stdin_is_terminal() && stderr_is_terminal()) {
      write_out(stderr, "kiv: reading the message until end of input (" + std::string(end_of_input_keys()) + ")\n");
      std::fflush(stderr);
    }
    return read_standard_input();
  }
  std::string body;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) body += ' ';
    body += words[i];
  }
  return body;
}

std::string read_answer_line() {
  std::string line;
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) line += static_cast<char>(c);
  // For " yes \r" the first kept character is at 1 and the last at 3, so the length is 3 - 1 + 1 =
  // 3.
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

std::string default_sender() {
  auto kiv = kiv::env_text("KIV");
  return kiv ? *kiv : std::string();
}

}  // namespace kiv::cli
