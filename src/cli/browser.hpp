// Platform seam: opening a URL in the person's browser (kiv web --open) and
// this machine's name. One implementation file per platform
// (browser_posix.cpp: xdg-open, or open on macOS; browser_win32.cpp: the shell).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kiv::cli {

// What opening a page left behind: on POSIX systems a private directory
// (owner only) with a small page that sends the browser on to the URL, so
// that the URL and its token never appear in a process's arguments, which
// every user may read. Removed when this ends; keep it while the page is
// served. On Windows the shell is handed the URL itself and nothing is left.
class OpenedPage {
 public:
  explicit OpenedPage(std::filesystem::path directory) : directory_(std::move(directory)) {}
  ~OpenedPage();
  OpenedPage(const OpenedPage&) = delete;
  OpenedPage& operator=(const OpenedPage&) = delete;

 private:
  std::filesystem::path directory_;
};

// Asks the desktop to open `url`, without waiting for the browser (the
// opener is reaped when it ends); null when that could not even be started.
std::unique_ptr<OpenedPage> open_in_browser(const std::string& url);

// This machine's host name; empty when it cannot be told.
std::string machine_name();

}  // namespace kiv::cli
