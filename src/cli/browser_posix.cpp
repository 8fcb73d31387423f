/*
 * Opens a URL by writing a redirect page into a fresh directory and starting the desktop's opener
 * on that page. The object that owns the directory is made before the page, so a later failure
 * removes the directory on return. On success the caller holds that object, and the page lasts as
 * long as it does.
 */
#include "cli/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace kiv::cli {

namespace {

// `text` safe inside an HTML attribute.
std::string attribute_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      // Each input character is handled once, so the inserted ampersands are not escaped again:
      // a&b becomes a&amp;b.
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A new directory only its owner may enter, under TMPDIR (or /tmp).
std::optional<std::filesystem::path> private_directory() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kiv-web-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

}  // namespace

OpenedPage::~OpenedPage() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

std::unique_ptr<OpenedPage> open_in_browser(const std::string& url) {
#ifdef __APPLE__
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  const auto directory = private_directory();
  if (!directory) return nullptr;
  auto opened = std::make_unique<OpenedPage>(*directory);
  const auto file = *directory / "open.html";
  const std::string page = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                           attribute_text(url) + "\"><title>kiv web</title><a href=\"" + attribute_text(url) +
                           "\">kiv web</a>\n";
  {
    // O_EXCL refuses a file that already exists, and O_CLOEXEC keeps the descriptor out of the
    // spawned opener.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ::close(fd);
    if (!written) return nullptr;
  }
  // argv needs writable characters, hence the local copies.
  std::string name(program);
  std::string argument(file.string());
  char* argv[] = {name.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // Success means only that the opener started, not that a page appeared. The error comes back as
  // the return value, not in errno.
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return nullptr;
  // The opener hands the page over and ends, or stays as long as the
  // browser does: it is reaped when it ends, without holding anything up.
  std::thread([pid] {
    int status = 0;
    // A signal may interrupt the wait; without the retry the ended opener could stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return opened;
}

std::string machine_name() {
  char name[256] = {};
  // The last byte is held back and stays zero, so a truncated name still ends properly.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace kiv::cli
