// Odd things left in the workspace by others: no command may throw or crash
// over them, and none may reach through them to change anything outside the
// workspace.
//
// Each row builds one oddity, then runs the chosen commands (the library
// calls behind send, list, doctor, doctor --fix, stop ID and stop --all) and
// checks that none threw and that a sentinel directory outside the workspace,
// which the row's links lead into, is exactly as it was: the same entries,
// bytes and modification times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/kivery.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::test::TempHomeTest;

// ---------------------------------------------------------------------------
// The sentinel: a directory outside the workspace that looks like a perch, so
// that a command reaching into it would find markers, messages and a
// descriptor to act on.

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A readable descriptor in `state` that records no process id.
std::string descriptor(const char* state) {
  return std::string(R"({"kiv_id":"a","started":"then","mode":"m","pid":"none","session_id":"s","state":")") + state +
         "\"}";
}

void fill_sentinel(const fs::path& outside) {
  put(outside / "keep.txt", "precious");
  put(outside / "info.json", descriptor("working"));
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) put(outside / marker, "marker");
  put(outside / "a.msg", "message a");
  put(outside / "inbox" / "b.msg", "message b");
  put(outside / "inbox" / "notes.txt", "notes");
  put(outside / "nested" / "deeper" / "c.msg", "message c");
}

// Everything below `root`, links not followed: relative path -> kind, bytes
// or link target, and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  out["."] = std::to_string(fs::last_write_time(root, ec).time_since_epoch().count());
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).generic_string();
    const auto status = it->symlink_status();
    std::string entry;
    if (fs::is_symlink(status)) {
      entry = "link -> " + fs::read_symlink(it->path(), ec).generic_string();
    } else {
      entry = fs::is_directory(status) ? "dir" : "file " + std::to_string(fs::file_size(it->path(), ec));
      if (fs::is_regular_file(status)) {
        std::ifstream in(it->path(), std::ios::binary);
        entry += " [" + std::string(std::istreambuf_iterator<char>(in), {}) + "]";
      }
      entry += " @" + std::to_string(fs::last_write_time(it->path(), ec).time_since_epoch().count());
    }
    out[rel] = entry;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The rows

struct Scene {
  fs::path kivery;
  fs::path outside;
};

// A link; false when this system cannot make one (the row is then skipped).
bool link(const fs::path& target, const fs::path& at) {
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  fs::create_symlink(target, at, ec);
  return !ec;
}

bool dir_link(const fs::path& target, const fs::path& at) {
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  fs::create_directory_symlink(target, at, ec);
  return !ec;
}

std::string listener() { return descriptor("listener"); }

// Links that lead round in circles, and a perch directory holding a link back
// to itself and one into the sentinel.
bool symlink_loop(const Scene& s) {
  put(s.kivery / "cycle" / "note.txt", "n");
  return link(s.kivery / "loop-b", s.kivery / "loop-a") && link(s.kivery / "loop-a", s.kivery / "loop-b") &&
         link(s.kivery / "self", s.kivery / "self") && dir_link(s.kivery / "cycle", s.kivery / "cycle" / "again") &&
         dir_link(s.outside, s.kivery / "cycle" / "out");
}

// A perch that is a link to a directory that does not exist, inside the
// sentinel: nothing may create it.
bool dangling_perch(const Scene& s) { return dir_link(s.outside / "missing", s.kivery / "ghost"); }

// `ready` is a directory (holding a link into the sentinel) in a kept perch.
bool ready_is_directory(const Scene& s) {
  put(s.kivery / "odd-ready" / "info.json", listener());
  fs::create_directories(s.kivery / "odd-ready" / "ready");
  return dir_link(s.outside, s.kivery / "odd-ready" / "ready" / "out");
}

// `info.json` is a directory (holding a link into the sentinel): the perch
// has no descriptor, so stop removes it whole.
bool info_is_directory(const Scene& s) {
  fs::create_directories(s.kivery / "odd-info" / "info.json");
  put(s.kivery / "odd-info" / "ready", "");
  return dir_link(s.outside, s.kivery / "odd-info" / "info.json" / "out");
}

// Registry rows whose addresses are 10,000 characters long, of a process that
// has ended.
bool long_address(const Scene& s) {
  put(s.kivery / "far" / "info.json", listener());
  put(s.kivery / "far-too" / "info.json", listener());
  auto db = kiv::open_registry(s.kivery);
  if (!db) return false;
  const std::int64_t dead = kiv::test::dead_pid();
  const std::pair<const char*, std::string> rows[] = {
      {"far", "127.0.0.1:" + std::string(9990, '0')},
      {"far-too", std::string(10000, 'a')},
  };
  for (const auto& [id, address] : rows) {
    auto insert = db->prepare("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'then')", "row");
    if (!insert) return false;
    insert->bind(1, std::string_view(id)).bind(2, address).bind(3, dead);
    if (!insert->run()) return false;
  }
  return true;
}

// A session cache of a million lines, a thousand of them per agent.
bool huge_session_cache(const Scene& s) {
  put(s.kivery / "agent-7" / "info.json", listener());
  std::string text;
  text.reserve(32u * 1000000u);
  for (int i = 0; i < 1000000; ++i) {
    text += "session-" + std::to_string(i) + "\tagent-" + std::to_string(i % 1000) + "\n";
  }
  put(s.kivery / ".session-cache", text);
  return true;
}

// A kept perch whose `inbox` is a link to the sentinel's inbox: the messages
// over there are not this perch's to clear.
bool inbox_is_link(const Scene& s) {
  put(s.kivery / "linked-inbox" / "info.json", listener());
  put(s.kivery / "linked-inbox" / "ready", "");
  return dir_link(s.outside / "inbox", s.kivery / "linked-inbox" / "inbox");
}

// The session cache is a link to a file in the sentinel that holds lines of
// the agent being stopped: that file is not the workspace's to rewrite.
bool session_cache_is_link(const Scene& s) {
  put(s.kivery / "agent-7" / "info.json", listener());
  put(s.outside / "cache.txt", "s1\tagent-7\r\ns2\tother\n");
  return link(s.outside / "cache.txt", s.kivery / ".session-cache");
}

enum Command : unsigned {
  kSend = 1u << 0,       // send_result(id, "odd", "hello") for each id
  kList = 1u << 1,       // list_result with every filter combination
  kDoctor = 1u << 2,     // doctor_result(false)
  kDoctorFix = 1u << 3,  // doctor_result(true)
  kStopOne = 1u << 4,    // stop_one(id) for each id
  kStopAll = 1u << 5,    // stop_all()
  kEvery = (1u << 6) - 1,
};

struct OddCase {
  const char* name;
  bool (*setup)(const Scene&);
  std::vector<std::string> ids;  // the agents sent to and stopped
  unsigned commands;
};

class OddWorkspace : public TempHomeTest, public ::testing::WithParamInterface<OddCase> {
 protected:
  kiv::test::TempDir outside_;
};

TEST_P(OddWorkspace, CommandsNeitherThrowNorReachOutside) {
  const OddCase& c = GetParam();
  const Scene scene{kiv::kivery_dir(), outside_.path()};
  fill_sentinel(scene.outside);
  if (!c.setup(scene)) GTEST_SKIP() << "this system cannot build the row (no symbolic links?)";
  const auto before = snapshot(scene.outside);

  const auto start = std::chrono::steady_clock::now();
  if (c.commands & kList) {
    for (unsigned flags = 0; flags < 8; ++flags) {
      EXPECT_NO_THROW((void)kiv::list_result(flags & 1, flags & 2, flags & 4)) << "list " << flags;
    }
  }
  if (c.commands & kDoctor) {
    EXPECT_NO_THROW((void)kiv::doctor_result(false)) << "doctor";
  }
  if (c.commands & kDoctorFix) {
    EXPECT_NO_THROW((void)kiv::doctor_result(true)) << "doctor --fix";
  }
  if (c.commands & kSend) {
    for (const auto& id : c.ids) EXPECT_NO_THROW((void)kiv::send_result(id, "odd", "hello")) << "send " << id;
  }
  if (c.commands & kStopOne) {
    for (const auto& id : c.ids) EXPECT_NO_THROW((void)kiv::stop_one(id)) << "stop " << id;
  }
  if (c.commands & kStopAll) {
    EXPECT_NO_THROW((void)kiv::stop_all()) << "stop --all";
  }
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(snapshot(scene.outside), before) << "something outside the workspace changed";
  EXPECT_TRUE(fs::is_directory(scene.kivery));
  // Generous: the commands pause 500 ms per stop --all and per recorded
  // process; anything near a minute means a command ran away.
  EXPECT_LT(took, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OddWorkspace,
    ::testing::Values(OddCase{"SymlinkLoopInKivery", symlink_loop, {"loop-a", "self", "cycle"}, kEvery},
                      OddCase{"PerchIsDanglingLink", dangling_perch, {"ghost"}, kEvery},
                      OddCase{"ReadyIsADirectory", ready_is_directory, {"odd-ready"}, kEvery},
                      OddCase{"InfoJsonIsADirectory", info_is_directory, {"odd-info"}, kEvery},
                      OddCase{"RegistryAddressOf10000Characters", long_address, {"far", "far-too"}, kEvery},
                      OddCase{"SessionCacheOfAMillionLines", huge_session_cache, {"agent-7"}, kEvery},
                      OddCase{"InboxIsALinkOutside", inbox_is_link, {"linked-inbox"}, kEvery},
                      OddCase{"SessionCacheIsALinkOutside", session_cache_is_link, {"agent-7"}, kStopOne}),
    [](const ::testing::TestParamInfo<OddCase>& info) { return std::string(info.param.name); });

}  // namespace
