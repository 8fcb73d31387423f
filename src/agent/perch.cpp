/*
 * Keeps an agent's perch as files on disk: opening makes the directory, the descriptor and then
 * the ready marker, and closing takes the marker away before the registry row. The overloads that
 * take text check the id and forward to the PlainId ones, which do the work. Who holds a perch is
 * judged from those files together with a check that the recorded process still runs. Stopping a
 * listener goes by the registry instead: it signals the process named there and polls until that
 * process is gone or the wait is over.
 */
#include "agent/perch.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/parent_process.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/system.hpp"
#include "common/types.hpp"

namespace kiv::agent {

namespace fs = std::filesystem;

namespace {

// Matching no row is no error: the entry may be gone already or belong to another pid by now.
constexpr const char* kUnregisterOwnSql = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

}  // namespace

std::string not_plain_id_text(std::string_view id) {
  return fmt::format("\"{}\" is not a plain agent id (it must be non-empty, not \".\" or \"..\", "
                     "and hold no '\\', '/' or ':')",
                     id);
}

std::string rfc3339_utc_now() {
  using namespace std::chrono;
  // Date and time of day both come from this one reading, so they cannot disagree around midnight.
  // An instant 3.9 seconds into a day gives 00:00:03.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string descriptor_text(std::string_view id, const PerchOptions& options, std::string_view started) {
  // The format string leaves the object open, so that parent_pid can still be added before the
  // closing brace. json_string brings its own quotes, which is why the text fields have none here.
  std::string text = fmt::format(R"({{"kiv_id":{},"started":{},"mode":"kiv","pid":{},"session_id":{},"state":{})",
                                 json_string(id), json_string(started), options.pid, json_string(options.session_id),
                                 json_string(options.state));
  if (options.parent_pid) text += fmt::format(R"(,"parent_pid":{})", *options.parent_pid);
  text += "}";
  return text;
}

std::optional<std::uint32_t> other_holder(std::string_view id, std::uint32_t pid) {
  const auto plain = PlainId::check(id);
  // Text that is no plain id gives the same answer as a free perch, so a caller who must tell the
  // two apart checks the id first.
  if (!plain) return std::nullopt;
  return other_holder(*plain, pid);
}

std::optional<std::uint32_t> other_holder(const PlainId& id, std::uint32_t pid) {
  const fs::path perch = perch_dir(id);
  if (!path_exists(join(perch, kReadyFile))) return std::nullopt;
  const auto recorded = recorded_pid(perch);
  // A pid alone may have passed to a new process after the recorded one ended, so the time the
  // descriptor was written goes into the check too. A perch whose process died without closing it
  // thus counts as free, although its ready marker is still there.
  if (!recorded || *recorded == pid || !is_recorded_process_alive(*recorded, descriptor_written_at(perch))) {
    return std::nullopt;
  }
  return recorded;
}

Result<void, std::string> open_perch(std::string_view id, const PerchOptions& options) {
  const auto plain = PlainId::check(id);
  if (!plain) return unexpected(not_plain_id_text(id));
  return open_perch(*plain, options);
}

Result<void, std::string> open_perch(const PlainId& id, const PerchOptions& options) {
  // Both refusals come before the first change on disk. The length is in bytes, not characters:
  // 255 passes, 256 does not.
  if (id.str().size() > kMaxIdBytes) {
    return unexpected(fmt::format("the id is too long ({} bytes; an id names one directory: at most {})", id.str().size(),
                                  kMaxIdBytes));
  }
  if (options.state != "live" && options.state != "listener") {
    return unexpected(fmt::format("state \"{}\" is not one a perch opens in (live or listener)", options.state));
  }
  const fs::path kivery = kivery_dir();
  const fs::path perch = join(kivery, id);
  if (auto ec = create_private_directories(perch)) {
    // A file system may allow less than kMaxIdBytes, so an id that passed the check above can
    // still fail here.
    if (ec == std::errc::filename_too_long) {
      return unexpected(fmt::format("the id is too long for a directory name here ({} bytes)", id.str().size()));
    }
    return unexpected(fmt::format("cannot create perch {}: {}", path_text(perch), os_error_text(ec)));
  }
  const fs::path info = join(perch, kInfoFile);
  // The descriptor comes before the ready marker, because other_holder reads it as soon as it sees
  // the marker. A failure from here on leaves behind what was already made; opening again reuses
  // the directory and replaces the descriptor.
  if (auto r = write_file_atomically(info, descriptor_text(id, options, rfc3339_utc_now())); !r) {
    return unexpected(fmt::format("cannot write {}: {}", path_text(info), os_error_text(r.error())));
  }
  // A stop takes `.has-messages` away but keeps the spool: messages still
  // pending there get their marker back, which the readers' fast path (no
  // marker, nothing pending) relies on. In doubt the marker is written; one
  // too many only makes the next reader look.
  if (path_exists(join(perch, kSpoolFile))) {
    const auto pending = pending_count(id, kivery);
    // An unreadable count is treated like pending messages. Failing to write this marker does not
    // stop the perch from opening.
    if (!pending || *pending > 0) (void)write_marker(join(perch, kHasMessagesFile));
  }
  // Last, because this marker is what makes the perch count as open.
  const fs::path ready = join(perch, kReadyFile);
  if (!write_marker(ready)) {
    return unexpected(fmt::format("cannot write {}", path_text(ready)));
  }
  return {};
}

std::optional<ListenerStop> stop_listener(std::string_view id, std::optional<std::uint32_t> except,
                                          std::chrono::milliseconds wait) {
  const auto plain = PlainId::check(id);
  if (!plain) return std::nullopt;
  return stop_listener(*plain, except, wait);
}

std::optional<ListenerStop> stop_listener(const PlainId& id, std::optional<std::uint32_t> except,
                                          std::chrono::milliseconds wait) {
  const fs::path kivery = kivery_dir();
  if (!path_exists(join(kivery, kRegistryFile))) return std::nullopt;
  const auto entry = registered_agent(id, kivery);
  // Only an entry whose start can be checked: a process that took the id
  // of an ended listener is never signalled.
  if (!entry || !entry->pid || !entry->started || *entry->pid == except || *entry->pid == own_process_id()) {
    return std::nullopt;
  }
  const std::uint32_t pid = *entry->pid;
  // A request that fails gives nullopt, which the caller sees as no listener having been stopped.
  if (!request_recorded_termination(pid, entry->started)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The process is looked at before the clock, so a wait of zero still gets one look, and an end
  // during the last sleep counts as ended. With a wait of 50 ms the looks come at about 0, 20, 40
  // and 60 ms, and the last one gives up if the process still runs.
  while (is_recorded_process_alive(pid, entry->started)) {
    if (std::chrono::steady_clock::now() >= deadline) return ListenerStop{pid, false};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ListenerStop{pid, true};
}

Result<void, std::string> close_perch(std::string_view id) {
  const auto plain = PlainId::check(id);
  if (!plain) return unexpected(not_plain_id_text(id));
  return close_perch(*plain);
}

Result<void, std::string> close_perch(const PlainId& id) {
  const fs::path kivery = kivery_dir();
  const fs::path perch = join(kivery, id);
  if (!path_exists(perch)) return unexpected(fmt::format("no perch \"{}\"", id.str()));

  const fs::path ready = join(perch, kReadyFile);
  std::error_code ec;
  // Removing a marker that does not exist is no error, so a close that failed later on, at the
  // registry, can simply be repeated. Going first, it also makes the perch count as closed even
  // when the registry step fails.
  fs::remove(ready, ec);
  if (ec) return unexpected(fmt::format("cannot remove {}: {}", path_text(ready), os_error_text(ec)));

  // The registry entry goes only while it names the recorded process: an
  // agent that registered again under this id keeps its entry.
  const auto pid = recorded_pid(perch);
  // The pid comes from the descriptor, which closing leaves in place. Without a readable pid there
  // is nothing to match an entry against, and the close succeeds with the registry untouched.
  if (pid && path_exists(join(kivery, kRegistryFile))) {
    auto db = open_registry(kivery);
    if (!db) return unexpected(db.error().text());
    auto stmt = db->prepare(kUnregisterOwnSql, fmt::format("remove the registry entry of \"{}\"", id.str()));
    if (!stmt) return unexpected(stmt.error().text());
    stmt->bind(1, id).bind(2, static_cast<std::int64_t>(*pid));
    if (auto r = stmt->run(); !r) return unexpected(r.error().text());
  }
  return {};
}

}  // namespace kiv::agent
