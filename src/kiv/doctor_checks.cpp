// The doctor's six checks.
//
// Every check reads the workspace at the moment it runs. Directory entries are
// visited in the order the platform lists them; an entry that cannot be read
// is passed over. Repairs ignore their own failures.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/system.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "kiv/doctor.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPidFilePrefix = ".ondrel-wrapper-";
constexpr std::string_view kPidFileSuffix = ".pid";

constexpr int kRegistryBusyTimeoutMs = 5000;
constexpr std::chrono::milliseconds kRegistryProbeTimeout{200};

constexpr std::int64_t kSpoolMaxMessages = 100;
constexpr std::int64_t kSpoolMaxChars = 512000;

std::vector<CheckResult> one(std::string name, CheckStatus status, std::string detail) {
  std::vector<CheckResult> out;
  out.push_back(CheckResult{std::move(name), std::move(detail), status});
  return out;
}

// The entries of `dir` in listing order, or nullopt when it cannot be listed.
// A listing that breaks off midway keeps the entries read so far.
std::optional<std::vector<fs::directory_entry>> list_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(*it);
    it.increment(ec);
    if (ec) break;
  }
  return entries;
}

// An entry's file name as UTF-8 text (ill-formed parts as U+FFFD).
std::string entry_name(const fs::directory_entry& entry) { return path_text(entry.path().filename()); }

// Whether `pid`, recorded in a descriptor written at `written`, still runs as
// the process recorded (process.hpp).
bool is_alive(const std::optional<Pid>& pid, std::optional<SystemTime> written) {
  return pid.has_value() && is_recorded_process_alive(*pid, written);
}

// --- Unicode white space around a pid file's text ---------------------------

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `len` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  char32_t c = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// `text` (well-formed UTF-8) without leading and trailing white space.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t len = sequence_length(bytes[begin]);
    if (!is_white_space(decode(bytes + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(bytes + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_wrapper_pid_file(std::string_view name) {
  return name.starts_with(kPidFilePrefix) && name.ends_with(kPidFileSuffix);
}

std::string join_texts(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// The perch's spool can be addressed by its name as text only when that text
// names the same directory again.
bool name_round_trips(const fs::directory_entry& entry, const std::string& name) {
  return text_path(name) == entry.path().filename();
}

}  // namespace

namespace detail {

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view digits = trim_white_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace detail

// --- vantle layout -----------------------------------------------------------

std::vector<CheckResult> check_vantle_layout() {
  // Only the root is resolved here, so the check sees kivery and status as
  // they were before the later checks create them.
  const fs::path root = vantle_dir();
  std::vector<std::string_view> missing;
  for (const std::string_view name : kVantleLayoutDirs) {
    if (!path_exists(join(root, name))) missing.push_back(name);
  }
  if (missing.empty()) {
    return one("vantle layout", CheckStatus::Pass, fmt::format("all subdirectories present at {}", path_text(root)));
  }
  return one("vantle layout", CheckStatus::Fail, fmt::format("missing: {}", join_texts(missing)));
}

// --- env vars ----------------------------------------------------------------

std::vector<CheckResult> check_env_vars() {
  // Set means present with a Unicode value; an empty value is set.
  std::vector<std::string_view> missing;
  if (!env_text("KIV")) missing.push_back("$KIV");
  if (!env_text("LIVE")) missing.push_back("$LIVE");
  if (missing.empty()) return one("env vars", CheckStatus::Pass, "$KIV and $LIVE both set");
  return one("env vars", CheckStatus::Warn,
             fmt::format("missing: {} (run env-setup or restart Claude Code)", join_texts(missing)));
}

// --- stale perches -----------------------------------------------------------

std::vector<CheckResult> check_stale_perches(bool fix) {
  const auto entries = list_entries(kivery_dir());
  if (!entries) return one("stale perches", CheckStatus::Warn, "could not read kivery directory");

  std::vector<CheckResult> results;
  std::uint64_t active = 0;
  std::uint64_t stale = 0;
  for (const auto& entry : *entries) {
    if (!is_directory_entry(entry)) continue;
    const fs::path& perch = entry.path();
    const fs::path ready = join(perch, kReadyFile);
    if (!path_exists(ready)) continue;
    // Both probes, always, in this order.
    const auto written = descriptor_written_at(perch);
    const bool pid_alive = is_alive(recorded_pid(perch), written);
    const bool parent_alive = is_alive(recorded_parent_pid(perch), written);
    if (pid_alive || parent_alive) {
      ++active;
      continue;
    }
    ++stale;
    std::string name = fmt::format("perch:{}", entry_name(entry));
    if (fix) {
      (void)remove_file(ready);
      results.push_back(CheckResult{std::move(name), "stale -- removed ready file", CheckStatus::Warn});
    } else {
      results.push_back(CheckResult{std::move(name), "stale (pid + parent_pid dead)", CheckStatus::Warn});
    }
  }
  if (stale == 0) {
    results.push_back(CheckResult{"stale perches", fmt::format("{} active, 0 stale", active), CheckStatus::Pass});
  }
  return results;
}

// --- registry ----------------------------------------------------------------

namespace {

struct RegistryRow {
  std::string id;
  std::string address;
  Pid pid = 0;
};

// Every readable row; a row with a NULL, a value of another type or a pid out
// of range is skipped. A failing step ends the reading.
std::vector<RegistryRow> read_registry_rows(Statement& select) {
  std::vector<RegistryRow> rows;
  for (;;) {
    auto step = select.step();
    if (!step || *step == Statement::Step::Done) break;
    auto id = select.column_text(0);
    auto address = select.column_text(1);
    auto pid = select.column_u32(2);
    if (!id || !address || !pid) continue;
    rows.push_back(RegistryRow{std::move(*id), std::move(*address), *pid});
  }
  return rows;
}

// Opens a TCP connection to the row's address (127.0.0.1:0 when it does not
// parse) and closes it at once; nothing is sent.
bool is_reachable(std::string_view address_text) {
  std::optional<SocketAddress> address = parse_address(address_text);
  if (!address) address = SocketAddress::ipv4("127.0.0.1", 0);
  if (!address) return false;
  auto stream = connect_with_timeout(*address, kRegistryProbeTimeout);
  return stream.has_value();
}

}  // namespace

std::vector<CheckResult> check_registry(bool fix) {
  const fs::path kivery = kivery_dir();
  const fs::path file = join(kivery, kRegistryFile);
  if (!path_exists(file)) {
    return one("registry", CheckStatus::Pass, "no registry database (normal if never used TCP)");
  }

  std::vector<RegistryRow> rows;
  {
    // A plain connection: no pragma, no table created. It is closed before
    // the probes so that no read snapshot is held while they run.
    auto db = Database::open(file, kRegistryBusyTimeoutMs);
    if (!db) return one("registry", CheckStatus::Fail, fmt::format("cannot open registry: {}", db.error().text()));
    auto select = db->prepare("SELECT id, address, pid FROM agents", "read registry");
    if (!select && select.error().busy()) {
      return one("registry", CheckStatus::Fail, fmt::format("cannot read registry: {}", select.error().text()));
    }
    if (!select) return one("registry", CheckStatus::Pass, "empty registry (no agents table)");
    rows = read_registry_rows(*select);
  }
  if (rows.empty()) return one("registry", CheckStatus::Pass, "no entries");

  std::uint64_t alive = 0;
  std::uint64_t stale = 0;
  for (const auto& row : rows) {
    // Both probes, always, in this order.
    const bool running = is_process_alive(row.pid);
    const bool reachable = is_reachable(row.address);
    if (running && reachable) {
      ++alive;
    } else {
      ++stale;
    }
  }
  if (stale > 0 && fix) {
    (void)prune_dead(kivery);
    return one("registry", CheckStatus::Warn, fmt::format("{} alive, {} stale -- cleaned", alive, stale));
  }
  if (stale > 0) return one("registry", CheckStatus::Warn, fmt::format("{} alive, {} stale", alive, stale));
  return one("registry", CheckStatus::Pass, fmt::format("{} entries, all healthy", alive));
}

// --- pid files ---------------------------------------------------------------

std::vector<CheckResult> check_pid_files(bool fix) {
  const auto entries = list_entries(status_dir());
  if (!entries) return {};

  std::vector<CheckResult> results;
  std::uint64_t alive = 0;
  std::uint64_t dead = 0;
  for (const auto& entry : *entries) {
    const std::string name = entry_name(entry);
    if (!is_wrapper_pid_file(name)) continue;
    const auto text = read_file(entry.path());
    if (!text) continue;
    const auto pid = detail::parse_pid_text(*text);
    if (!pid) continue;
    if (is_process_alive(*pid)) {
      ++alive;
      continue;
    }
    ++dead;
    if (fix) {
      (void)remove_file(entry.path());
      results.push_back(
          CheckResult{fmt::format("pid:{}", name), fmt::format("dead pid {} -- removed", *pid), CheckStatus::Warn});
    } else {
      results.push_back(CheckResult{fmt::format("pid:{}", name), fmt::format("dead pid {}", *pid), CheckStatus::Warn});
    }
  }
  if (dead == 0) {
    results.push_back(
        CheckResult{"pid files", fmt::format("{} wrapper pid files, all alive", alive), CheckStatus::Pass});
  }
  return results;
}

// --- spool capacity ----------------------------------------------------------

std::vector<CheckResult> check_spool_capacity() {
  const fs::path kivery = kivery_dir();
  const auto entries = list_entries(kivery);
  if (!entries) return {};

  std::vector<CheckResult> results;
  for (const auto& entry : *entries) {
    if (!is_directory_entry(entry)) continue;
    const std::string id = entry_name(entry);
    // A name that is not valid text would open (and create) a different
    // perch; such a perch is passed over like one whose spool cannot be read.
    if (!name_round_trips(entry, id)) continue;
    const auto totals = spool_totals(id, kivery);
    if (!totals) continue;
    if (totals->rows > kSpoolMaxMessages || totals->body_chars > kSpoolMaxChars) {
      const double kilobytes = static_cast<double>(totals->body_chars) / 1024.0;
      results.push_back(CheckResult{fmt::format("spool:{}", id),
                                    fmt::format("{} messages, {:.0f}KB -- consider draining", totals->rows, kilobytes),
                                    CheckStatus::Warn});
    }
  }
  if (results.empty()) return one("spool capacity", CheckStatus::Pass, "all spools within limits");
  return results;
}

}  // namespace kiv
