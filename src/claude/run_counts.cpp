/*
 * Keeps per-run counters by loading the whole JSON array, changing one entry and writing the array
 * back. Such a read-modify-write loses counts if two run at once, which is why the caller's lock
 * matters. Adding and setting share one path. A bad file stops a reader with nullopt, while an
 * update goes on from an empty list. Array order carries meaning: the run touched last sits at the
 * end and trimming takes from the front.
 */
#include "claude/run_counts.hpp"

#include <algorithm>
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
  int count = 0;
};

constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The file: a JSON array of {"session_id","pid","blocks"}, the latest run
// last. nullopt when it exists and cannot be read, or anything in it is
// malformed.
std::optional<std::vector<Entry>> read_entries(const std::filesystem::path& path) {
  std::vector<Entry> entries;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link does not pass for a missing
  // file and goes on to the read. A missing file may set `ec` too, so the type decides between "no
  // runs yet" and a real error.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    if (status.type() == std::filesystem::file_type::not_found) return entries;
    return std::nullopt;
  }
  const auto text = read_file(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, which the array test then
  // rejects.
  const Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  for (const auto& item : doc) {
    if (!item.is_object()) return std::nullopt;
    const auto session = item.find("session_id");
    const auto pid = item.find("pid");
    const auto count = item.find("blocks");
    // The types are tested before any get, which would throw on a mismatch. Negative and
    // fractional numbers are not unsigned, so a single -1 or 2.5 rejects the whole file.
    if (session == item.end() || !session->is_string() || pid == item.end() || !pid->is_number_unsigned() ||
        count == item.end() || !count->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX) {
      return std::nullopt;
    }
    Entry entry;
    entry.run.session_id = session->get<std::string>();
    entry.run.pid = pid->get<std::uint32_t>();
    // Clamping keeps the cast within int and leaves room to add: a stored 5000000000 is read as
    // 1000000000.
    entry.count = static_cast<int>(std::min<std::uint64_t>(count->get<std::uint64_t>(), 1000000000));
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool same_run(const StopRun& a, const StopRun& b) { return a.session_id == b.session_id && a.pid == b.pid; }

Result<int, std::string> update(const std::filesystem::path& perch, std::string_view name, const StopRun& run,
                                bool relative, int value) {
  const auto file = join(perch, std::string(name));
  std::vector<Entry> entries = read_entries(file).value_or(std::vector<Entry>{});
  Entry current{run, 0};
  // The run's entry is taken out here and appended again below, which makes it the latest. The
  // loop must stop after the erase, since that invalidates the iterator.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (same_run(it->run, run)) {
      current = *it;
      entries.erase(it);
      break;
    }
  }
  // A count of 2 with a delta of -5 becomes 0. A negative number in the file would make the next
  // read reject it.
  current.count = std::max(0, relative ? current.count + value : value);
  entries.push_back(current);
  // With 17 entries the first one, untouched the longest, is dropped.
  if (entries.size() > kRememberedRuns) entries.erase(entries.begin(), entries.end() - kRememberedRuns);
  Json doc = Json::array();
  for (const auto& entry : entries) {
    doc.push_back({{"session_id", entry.run.session_id}, {"pid", entry.run.pid}, {"blocks", entry.count}});
  }
  // By default dump throws when a string is not valid UTF-8; the replace handler keeps an odd
  // session id from doing that.
  if (auto written = write_file_atomically(file, doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
      !written) {
    return unexpected("cannot write " + path_text(file) + ": " + os_error_text(written.error()));
  }
  return current.count;
}

}  // namespace

std::optional<int> run_count(const std::filesystem::path& perch, std::string_view file, const StopRun& run) {
  const auto entries = read_entries(join(perch, std::string(file)));
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (same_run(entry.run, run)) return entry.count;
  }
  return 0;
}

Result<int, std::string> add_run_count(const std::filesystem::path& perch, std::string_view file, const StopRun& run,
                                       int delta) {
  return update(perch, file, run, true, delta);
}

Result<int, std::string> set_run_count(const std::filesystem::path& perch, std::string_view file, const StopRun& run,
                                       int value) {
  return update(perch, file, run, false, value);
}

}  // namespace kiv::claude
