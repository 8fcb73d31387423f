// The real kiv binary as a child process (see kiv_tool.hpp).
#ifndef _WIN32

#include "support/kiv_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/system.hpp"

extern char** environ;

namespace kiv::test {
namespace {

// A pseudo-terminal: the tool's standard output for the colour tests.
struct Pty {
  Fd master;
  Fd slave;
};

// grantpt and unlockpt must come before the slave is opened. O_NOCTTY keeps the terminal from
// becoming the test's own controlling terminal.
Pty make_pty() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.open() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  // ptsname returns a static buffer that a later call overwrites, so the name is used at once.
  const char* name = ::ptsname(master.get());
  if (name == nullptr) throw std::runtime_error("ptsname failed");
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.open()) throw std::runtime_error("cannot open the pseudo-terminal's slave");
  return Pty{std::move(master), std::move(slave)};
}

// Owns a list of descriptor copies. dup_to only records a copy; the child performs it during
// posix_spawn, so the source descriptors must stay open until spawn_kiv has returned.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  void dup_to(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// An ignored signal stays ignored across exec, so without these attributes the tool would inherit
// the effect of ignore_sigpipe. The signal set takes effect only together with the
// POSIX_SPAWN_SETSIGDEF flag.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    // The test ignores SIGPIPE; the tool gets the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// This process's environment with `changes` applied.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The split is at the first '=', so A=b=c gives the name A and the value b=c. Entries without
    // '=' are dropped.
    const auto eq = text.find('=');
    if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    // An empty string still sets the variable, to an empty value; only nullopt removes it.
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Reads what is available on `fd` into `sink`; false at the end of the
// stream (a pseudo-terminal reports its end as EIO).
bool drain(int fd, std::string& sink) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // An interrupted or empty read is not the end: the stream counts as open and the caller polls
  // again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}


// Starts `args` with the given standard streams, through `launcher` when it
// names a program; throws when it cannot.
pid_t spawn_kiv(const std::vector<std::string>& args, const EnvChanges& env, const SpawnActions& actions,
                const std::vector<std::string>& launcher = {}) {
  SpawnAttributes attributes;
  // posix_spawn does not search PATH, so the launcher's first entry must be a path to the program.
  const std::string program = launcher.empty() ? kiv_path() : launcher.front();
  // The launcher {"/bin/sh", "-c", S} with the args {"x"} gives /bin/sh -c S <kiv path> x, so the
  // script sees the tool's path as $0 and x as $1.
  std::vector<std::string> argv_text = launcher;
  argv_text.push_back(kiv_path());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, which must not grow or change from here
  // until posix_spawn returns. The same holds for envp and env_text.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

void ignore_sigpipe() {
  // The static makes this happen once per process. With SIGPIPE ignored, writing to a tool that
  // has closed its input fails with EPIPE instead of ending the test program.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
}

}  // namespace

std::string kiv_path() { return std::string(KIV_BINARY_DIR) + "/kiv"; }

EnvChanges tool_environment(const std::filesystem::path& home, const EnvChanges& extra) {
  EnvChanges env{{"HOME", kiv::path_text(home)},
                 {"USERPROFILE", kiv::path_text(home)},
                 {"KIV", std::nullopt},
                 {"LIVE", std::nullopt},
                 {"NO_COLOR", std::nullopt},
                 {"CLAUDE_ENV_FILE", std::nullopt}};
  // Applied last, so an entry in `extra` replaces a default: a value for NO_COLOR sets it again,
  // and nullopt for HOME removes it.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// Runs the tool with `args` and waits for it, feeding `options.input` to its
// standard input and collecting both output streams.
RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& options) {
  ignore_sigpipe();

  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  std::optional<Pty> pty;
  if (options.stdout_pty) pty = make_pty();

  SpawnActions actions;
  actions.dup_to(in.read.get(), STDIN_FILENO);
  actions.dup_to(pty ? pty->slave.get() : out.write.get(), STDOUT_FILENO);
  actions.dup_to(err.write.get(), STDERR_FILENO);
  // The reader goes before the tool starts, so already its first write to standard output fails.
  if (options.stdout_broken) out.read.reset();
  const pid_t pid = spawn_kiv(args, options.env, actions, options.launcher);

  // Only the child keeps its ends open now.
  in.read.reset();
  // While the test still held a write end, drain would never see the end of that stream and the
  // loop below would run into quiet_limit.
  out.write.reset();
  err.write.reset();
  if (pty) pty->slave.reset();

  RunResult result;
  const int out_fd = pty ? pty->master.get() : out.read.get();
  // With a broken output, out_fd is -1 and is never polled; only standard error keeps the loop
  // going.
  bool out_open = !options.stdout_broken;
  bool err_open = true;
  std::size_t written = 0;
  if (options.input.empty()) in.write.reset();
  // Both outputs are served in one loop, so a tool that fills one pipe is not stuck while the test
  // waits on the other.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_fd, POLLIN, 0});
    if (err_open) fds.push_back({err.read.get(), POLLIN, 0});
    if (in.write.open()) fds.push_back({in.write.get(), POLLOUT, 0});
    // The limit starts anew with each poll: it bounds silence, not the whole run.
    if (::poll(fds.data(), fds.size(), static_cast<int>(options.quiet_limit.count())) <= 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      break;  // a hung tool: reaped below, the test fails on its output
    }
    for (const auto& p : fds) {
      // Hang-up and error events count too; the read or write that follows then finds the end of
      // the stream.
      if (p.revents == 0) continue;
      if (p.fd == out_fd) {
        out_open = drain(out_fd, result.out);
      } else if (p.fd == err.read.get()) {
        err_open = drain(err.read.get(), result.err);
      } else {
        const ssize_t n = ::write(in.write.get(), options.input.data() + written, options.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // Closing after the last byte gives the tool its end of input. After a failed write the
        // rest of the input is dropped.
        if (n < 0 || written == options.input.size()) in.write.reset();
      }
    }
  }

  int status = 0;
  // The tool may close its outputs before it exits, so this wait can still block for a while.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by SIGKILL (9) gives 137, one ended by SIGPIPE (13) gives 141.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult run_kiv_on_terminal(const std::vector<std::string>& args, const EnvChanges& env, const std::string& typed,
                              std::chrono::milliseconds quiet_limit, const std::string& interrupt_when) {
  ignore_sigpipe();
  Pty pty = make_pty();
  termios mode{};
  if (::tcgetattr(pty.slave.get(), &mode) == 0) {
    // Must be done before anything is typed, or the terminal would echo the typed text into the
    // collected output.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(pty.slave.get(), TCSANOW, &mode);
  }
  SpawnActions actions;
  actions.dup_to(pty.slave.get(), STDIN_FILENO);
  actions.dup_to(pty.slave.get(), STDOUT_FILENO);
  actions.dup_to(pty.slave.get(), STDERR_FILENO);
  const pid_t pid = spawn_kiv(args, env, actions);
  // Once the tool's copies are closed as well, reading the master reports the end, which stops the
  // loop below.
  pty.slave.reset();

  // The terminal holds what is typed until the tool reads it.
  std::size_t written = 0;
  while (written < typed.size()) {
    const ssize_t n = ::write(pty.master.get(), typed.data() + written, typed.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }

  RunResult result;
  bool interrupted = false;
  for (;;) {
    pollfd p{pty.master.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(quiet_limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (!drain(pty.master.get(), result.out)) break;
    // The whole output is searched, so a text split over two reads is found. Line ends are still
    // CR LF here, so a text with a bare line feed between two words does not match.
    if (!interrupt_when.empty() && !interrupted && result.out.find(interrupt_when) != std::string::npos) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The terminal turns each line feed into CR LF.
  std::string plain;
  for (std::size_t i = 0; i < result.out.size(); ++i) {
    // Drops a CR only directly before a line feed: "a\r\nb" becomes "a\nb", while a lone CR stays.
    if (result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n') continue;
    plain += result.out[i];
  }
  result.out = plain;
  return result;
}

// The pipe ends not moved into members close when the constructor returns. Those are the child's
// ends and, without `keep_input`, the input's write end, so the tool then sees end of input at
// once. If spawn_kiv throws, the local Fds close all of them.
KivProcess::KivProcess(const std::vector<std::string>& args, const EnvChanges& env, bool keep_input,
                       const std::vector<std::string>& launcher) {
  ignore_sigpipe();
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  SpawnActions actions;
  actions.dup_to(in.read.get(), STDIN_FILENO);
  actions.dup_to(out.write.get(), STDOUT_FILENO);
  actions.dup_to(err.write.get(), STDERR_FILENO);
  pid_ = spawn_kiv(args, env, actions, launcher);
  out_fd_ = std::move(out.read);
  err_fd_ = std::move(err.read);
  if (keep_input) in_fd_ = std::move(in.write);
}

// A pipe may take only part of the text, so the written front is cut off and the rest tried again.
// Empty text gives true even when the input is closed.
bool KivProcess::write_input(std::string_view text) {
  while (!text.empty()) {
    if (!in_fd_.open()) return false;
    const ssize_t n = ::write(in_fd_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

KivProcess::~KivProcess() {
  // After a reap the id may belong to another process, so it must not be signalled any more.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
}

// One round of reading: waits up to `timeout_ms` for output and takes at most one buffer from each
// stream. A timeout and an interrupted poll both just return, as the callers loop on their own
// deadlines.
void KivProcess::pump(int timeout_ms) {
  std::vector<pollfd> fds;
  if (out_fd_.open()) fds.push_back({out_fd_.get(), POLLIN, 0});
  if (err_fd_.open()) fds.push_back({err_fd_.get(), POLLIN, 0});
  // With both streams ended, the empty poll serves as a sleep, so that a caller's loop does not
  // spin.
  if (fds.empty()) {
    ::poll(nullptr, 0, timeout_ms);
    return;
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  for (const auto& p : fds) {
    if (p.revents == 0) continue;
    if (p.fd == out_fd_.get()) {
      // The reset marks the stream as ended: later rounds skip it, and wait_exit stops once both
      // are closed.
      if (!drain(p.fd, out_)) out_fd_.reset();
    } else if (!drain(p.fd, err_)) {
      err_fd_.reset();
    }
  }
}

bool KivProcess::wait_for(const std::function<bool(const std::string&, const std::string&)>& done,
                          std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before any reading, so output collected earlier counts and a limit of 0 still gives
    // one test.
    if (done(out_, err_)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Slices of at most 50 ms make `done` run again even when the tool writes nothing.
    pump(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

// Searches everything collected since the start, so waiting twice for the same text returns at
// once the second time.
bool KivProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                  limit);
}

bool KivProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                  limit);
}

void KivProcess::signal(int signo) const {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> KivProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    // status_ keeps the result, so a later call skips this loop and returns the same exit code.
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    // The process stays unreaped here, so wait_exit can be called again.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Reading while waiting keeps the tool from blocking on a full pipe, which would prevent its
    // exit.
    pump(20);
  }
  while (out_fd_.open() || err_fd_.open()) pump(100);
  // Both streams have been read to their end by now, so out() and err() are complete when the exit
  // status is returned.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

}  // namespace kiv::test

#endif  // _WIN32
