// The parts of the process layer that every platform shares: the pause of
// kill_process and the rules of the Windows tools (pure, so they are tested
// everywhere).
#include <chrono>
#include <thread>

#include "common/process.hpp"
#include "common/utf8.hpp"

namespace kiv {

void kill_process(Pid pid) {
  request_termination(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  force_termination(pid);
}

bool started_after(Pid pid, SystemTime recorded_at) {
  const auto started = process_start_time(pid);
  return started && *started > recorded_at + kStartTimeSlack;
}

bool is_recorded_process_alive(Pid pid, std::optional<SystemTime> recorded_at) {
  if (!is_process_alive(pid)) return false;
  return !recorded_at || !started_after(pid, *recorded_at);
}

std::vector<std::string> tasklist_arguments(Pid pid) {
  return {"/FI", "PID eq " + std::to_string(pid), "/NH"};
}

std::vector<std::string> taskkill_arguments(Pid pid, bool force) {
  std::vector<std::string> args;
  if (force) args.emplace_back("/F");
  args.emplace_back("/PID");
  args.emplace_back(std::to_string(pid));
  return args;
}

bool tasklist_output_says_alive(std::string_view stdout_bytes, Pid pid) {
  const std::string text = sanitize_utf8(stdout_bytes);
  if (text.find("No tasks") != std::string::npos) return false;
  return text.find(std::to_string(pid)) != std::string::npos;
}

}  // namespace kiv
