// The hooks run in this process, on every platform (the tests through the
// kiv tool are POSIX-only): a session opens its perch, is told of a message
// once, marks it only after a write that worked, and closes its perch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "agent/inbox.hpp"
#include "agent/parent_process.hpp"
#include "claude/hook_run.hpp"
#include "claude/session_process.hpp"
#include "common/files.hpp"
#include "common/kivery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace kiv::claude {
namespace {

namespace fs = std::filesystem;

class HookInProcess : public test::TempHomeTest {
 protected:
  // Runs `event` for agent "bob" with `input`; the output it wrote, if any.
  std::optional<std::string> run(HookEvent event, std::string input = "{}", bool output_works = true) {
    std::optional<std::string> output;
    HookEnvironment env;
    env.kiv = "bob";
    env.input = std::move(input);
    env.session_pid = [this] { return std::optional<std::uint32_t>(session); };
    env.process_ancestors = [](std::uint32_t pid) { return process_ancestors(pid); };
    env.process_start_time = [](std::uint32_t pid) { return kiv::process_start_time(pid); };
    env.write_output = [&](std::string_view text) {
      if (!output_works) return false;
      output = std::string(text);
      return true;
    };
    diagnostic = run_hook(event, env);
    return output;
  }

  fs::path bob() const { return kivery_dir() / "bob"; }
  std::int64_t pending() const { return *pending_count("bob", kivery_dir()); }

  std::string diagnostic;
  std::uint32_t session = agent::own_process_id();  // the session's process
};

TEST_F(HookInProcess, ASessionFromStartToEnd) {
  // session-start opens the perch for this process with the session's id.
  EXPECT_EQ(run(HookEvent::SessionStart, R"({"session_id":"s-1","hook_event_name":"SessionStart"})"),
            std::nullopt);
  EXPECT_EQ(diagnostic, "");
  ASSERT_TRUE(fs::exists(bob() / "ready"));
  const auto descriptor = read_descriptor(bob());
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->session_id, "s-1");
  ASSERT_TRUE(descriptor->pid.is_number());
  EXPECT_EQ(std::get<std::uint32_t>(descriptor->pid.value), agent::own_process_id());

  // Nothing pending: nothing said.
  EXPECT_EQ(run(HookEvent::UserPromptSubmit), std::nullopt);

  // A message: told once, in the event's own shape, then marked.
  ASSERT_TRUE(enqueue("bob", "alice", "the build is green", kivery_dir()));
  EXPECT_EQ(run(HookEvent::PostToolUse, "{}", /*output_works=*/false), std::nullopt);
  EXPECT_EQ(pending(), 1) << "a message whose telling failed stays pending";
  const auto told = run(HookEvent::PostToolUse);
  ASSERT_TRUE(told.has_value()) << diagnostic;
  const auto json = nlohmann::json::parse(*told);
  EXPECT_EQ(json["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  const std::string context = json["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(context.find("alice"), std::string::npos) << context;
  EXPECT_NE(context.find("the build is green"), std::string::npos) << context;
  EXPECT_EQ(pending(), 0);
  EXPECT_FALSE(fs::exists(bob() / ".has-messages"));
  EXPECT_EQ(run(HookEvent::UserPromptSubmit), std::nullopt);

  // stop: blocks once for a new message, not while a stop hook is active.
  ASSERT_TRUE(enqueue("bob", "carol", "one more thing", kivery_dir()));
  EXPECT_EQ(run(HookEvent::Stop, R"({"stop_hook_active":true})"), std::nullopt);
  EXPECT_EQ(pending(), 1);
  const auto blocked = run(HookEvent::Stop, R"({"stop_hook_active":false})");
  ASSERT_TRUE(blocked.has_value()) << diagnostic;
  EXPECT_EQ(nlohmann::json::parse(*blocked)["decision"], "block");
  EXPECT_EQ(pending(), 0);

  // session-end closes the perch; the descriptor and spool stay.
  EXPECT_EQ(run(HookEvent::SessionEnd), std::nullopt);
  EXPECT_FALSE(fs::exists(bob() / "ready"));
  EXPECT_TRUE(fs::exists(bob() / "info.json"));
  EXPECT_TRUE(fs::exists(bob() / "spool.db"));
}

// Several messages far too long for a hook, around short ones: the short
// ones are shown and marked, each long one is announced with its size and
// stays pending, whole.
TEST_F(HookInProcess, LongMessagesAreAnnouncedWithTheirSizeAndStayPendingWhole) {
  const std::string long_body(4 * 1024 * 1024, 'L');
  ASSERT_TRUE(enqueue("bob", "alice", "first", kivery_dir()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enqueue("bob", "carol", long_body, kivery_dir()));
  ASSERT_TRUE(enqueue("bob", "alice", "last", kivery_dir()));

  const auto told = run(HookEvent::UserPromptSubmit);
  ASSERT_TRUE(told.has_value()) << diagnostic;
  const std::string context = nlohmann::json::parse(*told)["hookSpecificOutput"]["additionalContext"];
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = context.find('\n', start)) != std::string::npos; start = end + 1) {
    if (context.compare(start, 1, "{") == 0) lines.push_back(nlohmann::json::parse(context.substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 5u) << context;
  EXPECT_EQ(lines[0].at("text"), "first");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(lines[i].at("from"), "carol");
    EXPECT_EQ(lines[i].at("too_long_bytes"), long_body.size());
    EXPECT_FALSE(lines[i].contains("text"));
  }
  EXPECT_EQ(lines[4].at("text"), "last");
  EXPECT_LT(told->size(), 8u * 1024) << "the hook's output carries no long body";

  auto left = agent::pending_messages("bob", 0, kivery_dir());
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 3u);
  for (const auto& m : *left) EXPECT_EQ(m.body, long_body);
  EXPECT_TRUE(fs::exists(bob() / ".has-messages"));
}

// This process is the agent's session; a child of it stands for a session
// started from the agent's shell tool, which shares its $KIV.
TEST_F(HookInProcess, ASessionInsideTheRecordedOneLeavesThePerchAndTheMessagesAlone) {
  EXPECT_EQ(run(HookEvent::SessionStart), std::nullopt);
  ASSERT_TRUE(enqueue("bob", "alice", "for bob's own session", kivery_dir()));
  const auto descriptor = read_file(bob() / "info.json");
  ASSERT_TRUE(descriptor.has_value());

  test::Child nested;
  session = nested.pid();
  for (const HookEvent event : {HookEvent::SessionStart, HookEvent::UserPromptSubmit, HookEvent::PostToolUse,
                                HookEvent::Stop, HookEvent::SessionEnd}) {
    SCOPED_TRACE(cli_name(event));
    EXPECT_EQ(run(event), std::nullopt);
    EXPECT_EQ(diagnostic, "");
    EXPECT_EQ(read_file(bob() / "info.json"), descriptor);
    EXPECT_TRUE(fs::exists(bob() / "ready"));
    EXPECT_EQ(pending(), 1);
  }

  session = agent::own_process_id();
  EXPECT_TRUE(run(HookEvent::UserPromptSubmit).has_value()) << diagnostic;
  EXPECT_EQ(pending(), 0);
}

// The perch was written for a session that ended long before this process
// started with the same id (ids come round again): a session inside this
// process is not inside the recorded one, and takes the perch.
TEST_F(HookInProcess, ASessionBelowAProcessThatReusedTheRecordedIdTakesThePerch) {
  EXPECT_EQ(run(HookEvent::SessionStart), std::nullopt);
  const fs::path info = bob() / "info.json";
  fs::last_write_time(info, fs::last_write_time(info) - std::chrono::hours(1));
  ASSERT_TRUE(enqueue("bob", "alice", "for the new session", kivery_dir()));

  test::Child next;
  session = next.pid();
  EXPECT_EQ(run(HookEvent::SessionStart), std::nullopt) << "the first prompt shows the message";
  EXPECT_EQ(diagnostic, "");
  EXPECT_EQ(pending(), 1);
  EXPECT_TRUE(run(HookEvent::UserPromptSubmit).has_value()) << diagnostic;
  EXPECT_EQ(pending(), 0);
  const auto descriptor = read_descriptor(bob());
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(std::get<std::uint32_t>(descriptor->pid.value), next.pid());
}

// Two sessions beside each other share an id: the one the perch does not
// record ends and leaves the perch open.
TEST_F(HookInProcess, SessionEndLeavesThePerchOfAnotherLiveSessionOpen) {
  test::Child beside;
  session = beside.pid();
  EXPECT_EQ(run(HookEvent::SessionStart), std::nullopt);
  session = agent::own_process_id();
  EXPECT_EQ(run(HookEvent::SessionEnd), std::nullopt);
  EXPECT_EQ(diagnostic, "");
  EXPECT_TRUE(fs::exists(bob() / "ready"));
}

TEST_F(HookInProcess, WithoutAPlainIdNothingIsDoneAndNothingWritten) {
  for (const char* id : {"", "a/b", "..", "a:b"}) {
    SCOPED_TRACE(id);
    HookEnvironment env;
    env.kiv = id;
    env.session_pid = [] { return std::optional<std::uint32_t>(agent::own_process_id()); };
    bool wrote = false;
    env.write_output = [&](std::string_view) { return wrote = true; };
    (void)run_hook(HookEvent::SessionStart, env);
    EXPECT_FALSE(wrote);
  }
  EXPECT_FALSE(fs::exists(kivery_dir()) && !fs::is_empty(kivery_dir()));
}

}  // namespace
}  // namespace kiv::claude
