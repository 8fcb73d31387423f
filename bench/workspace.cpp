#include "workspace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "common/protocol.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;

namespace {
fs::path g_root;
}  // namespace

void set_temp_root(const fs::path& root) { g_root = root; }

const fs::path& temp_root() { return g_root; }

fs::path fresh_dir(std::string_view name) {
  if (g_root.empty()) fail("no temporary root");
  const fs::path dir = g_root / std::string(name);
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  return dir;
}

void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USERPROFILE", home.c_str(), 1);
}

fs::path kivery_of(const fs::path& home) { return home / ".claude" / "vantle" / "kivery"; }

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail(fmt::format("cannot write {}", path.string()));
}

void fail(std::string_view what) {
  std::fprintf(stderr, "kiv_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!g_root.empty()) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
  std::exit(2);
}

std::string descriptor_text(std::string_view state, std::uint32_t pid) {
  return fmt::format(
      "{{\"kiv_id\":\"bench\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"interactive\",\"pid\":{},"
      "\"session_id\":\"s-bench\",\"state\":\"{}\"}}",
      pid, state);
}

Listener::Listener() {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) fail("listener: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 512) != 0) {
    fail("listener: bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  const pid_t pid = ::fork();
  if (pid < 0) fail("listener: fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    char buf[65536];
    for (;;) {
      const int conn = ::accept(sock, nullptr, nullptr);
      if (conn < 0) continue;
      // Reads the frame to the sender's end of sending and confirms it, as a
      // listener does once the message is stored.
      while (::read(conn, buf, sizeof buf) > 0) {
      }
      const char receipt = kReceipt;
      (void)::send(conn, &receipt, 1, MSG_NOSIGNAL);
      ::close(conn);
    }
  }
  ::close(sock);
  pid_ = pid;
}

Listener::~Listener() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Listener::address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace kiv::bench
