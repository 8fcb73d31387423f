#include "cli/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kiv::cli {

bool open_in_browser(const std::string& url) {
#ifdef __APPLE__
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  std::string name(program);
  std::string argument(url);
  char* argv[] = {name.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  // xdg-open hands the URL over and ends; its status is not worth a wait
  // that a slow desktop could hold up, so it is reaped at once when it has
  // ended, and otherwise left to end on its own.
  int status = 0;
  (void)::waitpid(pid, &status, WNOHANG);
  return true;
}

std::string machine_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace kiv::cli
