// Platform seam: opening a URL in the person's browser (kiv web --open) and
// this machine's name. One implementation file per platform
// (browser_posix.cpp: xdg-open, or open on macOS; browser_win32.cpp: the shell).
#pragma once

#include <string>

namespace kiv::cli {

// Asks the desktop to open `url`, without waiting for the browser; false
// when that could not even be started.
bool open_in_browser(const std::string& url);

// This machine's host name; empty when it cannot be told.
std::string machine_name();

}  // namespace kiv::cli
