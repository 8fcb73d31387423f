#include "claude/stop_blocks.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/system.hpp"

namespace kiv::claude {

namespace {

using Json = nlohmann::json;

struct Entry {
  StopRun run;
  int blocks = 0;
};

// The file: a JSON array of {"session_id","pid","blocks"}, the latest run
// last. Anything malformed in it counts as no entry.
std::vector<Entry> read_entries(const std::filesystem::path& perch) {
  std::vector<Entry> entries;
  const auto text = read_file(join(perch, kStopBlocksFile), 64 * 1024);
  if (!text) return entries;
  const Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_array()) return entries;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    const auto session = item.find("session_id");
    const auto pid = item.find("pid");
    const auto blocks = item.find("blocks");
    if (session == item.end() || !session->is_string() || pid == item.end() || !pid->is_number_unsigned() ||
        blocks == item.end() || !blocks->is_number_unsigned()) {
      continue;
    }
    Entry entry;
    entry.run.session_id = session->get<std::string>();
    entry.run.pid = pid->get<std::uint32_t>();
    entry.blocks = static_cast<int>(std::min<std::uint64_t>(blocks->get<std::uint64_t>(), 1000000000));
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool same_run(const StopRun& a, const StopRun& b) { return a.session_id == b.session_id && a.pid == b.pid; }

}  // namespace

int stop_block_cap(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kDefaultStopBlockCap;
  int cap = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  const auto [at, ec] = std::from_chars(begin, end, cap);
  if (ec != std::errc() || at != end || cap < 1) return kDefaultStopBlockCap;
  return cap;
}

int stop_blocks_used(const std::filesystem::path& perch, const StopRun& run) {
  for (const auto& entry : read_entries(perch)) {
    if (same_run(entry.run, run)) return entry.blocks;
  }
  return 0;
}

Result<int, std::string> record_stop_block(const std::filesystem::path& perch, const StopRun& run) {
  std::vector<Entry> entries = read_entries(perch);
  Entry current{run, 0};
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (same_run(it->run, run)) {
      current = *it;
      entries.erase(it);
      break;
    }
  }
  ++current.blocks;
  entries.push_back(current);
  if (entries.size() > kRememberedRuns) entries.erase(entries.begin(), entries.end() - kRememberedRuns);
  Json doc = Json::array();
  for (const auto& entry : entries) {
    doc.push_back({{"session_id", entry.run.session_id}, {"pid", entry.run.pid}, {"blocks", entry.blocks}});
  }
  const auto file = join(perch, kStopBlocksFile);
  if (auto written = write_file_atomically(file, doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
      !written) {
    return unexpected("cannot write " + path_text(file) + ": " + os_error_text(written.error()));
  }
  return current.blocks;
}

}  // namespace kiv::claude
