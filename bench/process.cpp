#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "workspace.hpp"

extern char** environ;

namespace kiv::bench {

namespace {

struct Spawned {
  int pid = -1;
  int in = -1;   // write end of the child's standard input, or -1
  int out = -1;  // read end of the child's standard output, or -1
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with stdin and stdout as pipes (or /dev/null), stderr discarded.
Spawned spawn(std::vector<std::string> argv, const std::vector<std::string>& env, bool pipe_in, bool pipe_out) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& e : env) environment.push_back(e);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if ((pipe_in && ::pipe2(in, O_CLOEXEC) != 0) || (pipe_out && ::pipe2(out, O_CLOEXEC) != 0)) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_in) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_out) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  auto args = pointers(argv);
  auto envp = pointers(environment);
  Spawned child;
  const int rc = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_in) ::close(in[0]);
  if (pipe_out) ::close(out[1]);
  if (rc != 0) fail(fmt::format("cannot run {}: error {}", argv[0], rc));
  child.in = pipe_in ? in[1] : -1;
  child.out = pipe_out ? out[0] : -1;
  return child;
}

int wait_for(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

const char* kiv_tool() { return KIV_BENCH_TOOL; }

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input) {
  Spawned child = spawn(argv, env, !input.empty(), false);
  if (child.in >= 0) {
    // Small inputs only (a hook's JSON): they fit in the pipe at once.
    const ssize_t n = ::write(child.in, input.data(), input.size());
    (void)n;
    ::close(child.in);
  }
  return wait_for(child.pid);
}

LineReader::LineReader(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Spawned child = spawn(argv, env, false, true);
  pid_ = child.pid;
  out_ = child.out;
}

LineReader::~LineReader() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_for(pid_);
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::string LineReader::next_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the follower printed no line in time");
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) fail("the follower ended");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kiv::bench
