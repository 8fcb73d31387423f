/*
 * Formats the export lines and appends them to a file, reporting failure as text rather than by
 * exception.
 */
#include "claude/session_env.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/system.hpp"

namespace kiv::claude {

std::string session_env_lines(std::string_view id, std::uint32_t session_pid) {
  std::string quoted = "'";
  // A quote cannot be escaped inside single quotes, so the string is closed, a quote added and the
  // string reopened: a'b becomes 'a'\''b'.
  for (const char c : id) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return fmt::format("export KIV={}\nexport LIVE={}\n", quoted, session_pid);
}

std::string append_session_env(const std::filesystem::path& path, std::string_view lines) {
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
#ifdef _WIN32
  std::unique_ptr<std::FILE, Close> file(::_wfopen(path.c_str(), L"ab"));
#else
  // Append mode puts the lines at the file's end and keeps what is already there.
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "ab"));
#endif
  if (!file) return fmt::format("cannot open {}: {}", path_text(path), std::generic_category().message(errno));
  // Unbuffered: the lines go out in one write.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const bool written = std::fwrite(lines.data(), 1, lines.size(), file.get()) == lines.size();
  // Closing can report a late write error, so its result counts. The release stops the deleter
  // from closing the file twice; after a failed write the deleter still closes it.
  if (!written || std::fclose(file.release()) != 0) return fmt::format("cannot write {}", path_text(path));
  return {};
}

}  // namespace kiv::claude
