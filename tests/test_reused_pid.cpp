// A recorded process id whose process has ended may be given to an unrelated
// process. Through the real kiv: a process that started after the descriptor
// was written is not the agent, for list, doctor, whoami, send and stop
// alike, and stop never signals it.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <chrono>
#include <filesystem>
#include <string>

#include "common/registry.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReusedPid : public TempHomeTest {
 protected:
  RunResult kiv(const std::vector<std::string>& args, const EnvChanges& extra = {}) {
    RunOptions o;
    o.env = tool_environment(home(), extra);
    return run_kiv(args, o);
  }
};

TEST_F(ReusedPid, AProcessStartedAfterTheDescriptorIsNotTheAgentAndIsNeverSignalled) {
  struct Case {
    const char* name;
    std::chrono::hours descriptor_age;
    bool is_agent;
  };
  for (const Case& c : {Case{"the id reused an hour after the descriptor", 1h, false},
                        Case{"the agent's own process", 0h, true}}) {
    SCOPED_TRACE(c.name);
    Child process;
    const fs::path perch = make_perch("ghost");
    write(perch / "info.json", descriptor("live", std::to_string(process.pid())));
    write(perch / "ready", "");
    fs::last_write_time(perch / "info.json", fs::file_time_type::clock::now() - c.descriptor_age);

    const auto list = kiv({"list", "--json"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out.find("\"online\":[]") == std::string::npos, c.is_agent) << list.out;

    const auto whoami = kiv({"whoami", "--json"}, {{"KIV", "ghost"}});
    EXPECT_EQ(whoami.out, std::string("{\"kiv_id\":\"ghost\",\"is_live\":") + (c.is_agent ? "true" : "false") + "}\n");

    const auto doctor = kiv({"doctor", "--json"});
    EXPECT_EQ(doctor.out.find("stale (pid + parent_pid dead)") == std::string::npos, c.is_agent) << doctor.out;

    const auto sent = kiv({"send", "--from", "me", "ghost", "hello"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, c.is_agent ? "sent to ghost\n" : "queued for ghost (not online)\n");

    const auto stop = kiv({"stop", "ghost"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    if (c.is_agent) {
      EXPECT_TRUE(process.wait_exit());
    } else {
      EXPECT_FALSE(process.has_exited()) << "stop signalled a process that is not the agent";
    }
    fs::remove_all(perch);
  }
}

// The registry's `started` text, as a listener writes it, is when its entry
// was written; any other text tells nothing.
TEST(RegistryStarted, ParsesOnlyTheListenersTimestamp) {
  using namespace std::chrono;
  EXPECT_EQ(parse_utc_timestamp("2026-12-18T04:32:03Z"),
            system_clock::time_point(sys_days(year{2026} / 12 / 18)) + 4h + 32min + 3s);
  EXPECT_EQ(parse_utc_timestamp("1970-01-01T00:00:00Z"), system_clock::time_point{});
  for (const char* text : {"", "now", "2026-12-18 04:32:03Z", "2026-12-18T04:32:03", "2026-02-30T00:00:00Z",
                           "2026-12-18T24:00:00Z", "2026-13-01T00:00:00Z", "+026-12-18T04:32:03Z"}) {
    EXPECT_EQ(parse_utc_timestamp(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kiv::test

#endif  // _WIN32
