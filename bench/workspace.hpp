// Temporary workspaces for the benchmarks: nothing here touches the user's
// own HOME. main() creates one temporary root and removes it at the end;
// every fixture lives below it and points HOME (and USERPROFILE) there while
// it is measured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::bench {

// The temporary root, set once by main().
void set_temp_root(const std::filesystem::path& root);
const std::filesystem::path& temp_root();

// An empty directory `name` under the temporary root (emptied when present).
std::filesystem::path fresh_dir(std::string_view name);

// Points HOME and USERPROFILE at `home`.
void use_home(const std::filesystem::path& home);

// <home>/.claude/vantle/kivery
std::filesystem::path kivery_of(const std::filesystem::path& home);

// Writes a whole file, creating its directory; aborts the program on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Ends the program with a message (setup failures: the numbers would mean nothing).
[[noreturn]] void fail(std::string_view what);

// A perch descriptor text with the given state and pid.
std::string descriptor_text(std::string_view state, std::uint32_t pid);

// A listening agent: a child process that accepts TCP connections on
// 127.0.0.1 and reads each to its end, as an agent's listener would. Ended
// and reaped by the destructor.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kiv::bench
