// The merge of kiv's hooks into Claude Code's settings text: what is added,
// what is kept exactly, what is refused, and that a second merge adds nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "claude/hook_settings.hpp"

namespace {

using kiv::claude::HookEvent;
using kiv::claude::merge_hook_settings;
using Json = nlohmann::ordered_json;

// Holds the events in the order of kHookEvents. The tests compare it with the merge's `added` list
// by ==, so a change of order fails them as surely as a missing event.
const std::vector<HookEvent> kAll(kiv::claude::kHookEvents.begin(), kiv::claude::kHookEvents.end());

// kiv's group for one event, as the merge writes it.
Json kiv_group(const char* event_cli, bool tool_event = false) {
  Json group = Json::object();
  // ordered_json keeps keys in the order they are inserted, and the tests compare dumped text, so
  // "matcher" has to go in before "hooks".
  if (tool_event) group["matcher"] = "*";
  group["hooks"] = Json::array(
      {Json{{"type", "command"}, {"command", std::string("kiv hook ") + event_cli}, {"timeout", 30}}});
  return group;
}

// kiv's background waiter, the second group on Stop: async, waking the
// idle session when it exits 2, with its own long time-out.
Json wait_group() {
  Json group = Json::object();
  // The key order inside the command object counts too: swapping "async" and "timeout" here would
  // fail the comparison although the values are equal.
  group["hooks"] = Json::array({Json{{"type", "command"},
                                     {"command", "kiv hook wait"},
                                     {"async", true},
                                     {"asyncRewake", true},
                                     {"timeout", 3600}}});
  return group;
}

// The "hooks" object expected after a merge into empty settings. HookEvent::Wait has no key of its
// own: its group sits under "Stop", after the plain stop hook, so Stop is the one key with two
// groups.
Json all_kiv_hooks() {
  return Json{{"SessionStart", Json::array({kiv_group("session-start")})},
              {"UserPromptSubmit", Json::array({kiv_group("user-prompt-submit")})},
              {"PostToolUse", Json::array({kiv_group("post-tool-use", true)})},
              {"Stop", Json::array({kiv_group("stop"), wait_group()})},
              {"SessionEnd", Json::array({kiv_group("session-end")})}};
}

TEST(HookSettings, MergeAddsWhatIsMissingAndKeepsEverythingElseInItsOrder) {
  // Holds a foreign event (Notification), a foreign group on an event kiv also uses (PostToolUse),
  // and keys on both sides of "hooks", so that a lost or moved entry shows up in the dump.
  const std::string others = R"J({
  "model": "opus",
  "hooks": {
    "Notification": [{"hooks": [{"type": "command", "command": "notify-send hi"}]}],
    "PostToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "lint.sh", "timeout": 5}]}]
  },
  "permissions": {"allow": ["Bash(ls:*)"], "deny": []},
  "env": {"A": "ü"}
})J";
  Json others_expected = Json::parse(others);
  // The foreign "Bash" group stays first and kiv's "*" group is appended to the same array.
  others_expected["hooks"]["PostToolUse"].push_back(kiv_group("post-tool-use", true));
  // PostToolUse is left out because it was extended above; assigning it here would drop the
  // foreign group.
  for (const char* name : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}) {
    others_expected["hooks"][name] = all_kiv_hooks()[name];
  }
  // Reorder the expected hooks as the merge appends them: existing keys
  // first, then the new events in the order a session meets them.
  Json ordered_hooks = Json::object();
  // PostToolUse keeps its early place from the input, although it comes third in all_kiv_hooks().
  for (const char* name : {"Notification", "PostToolUse", "SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}) {
    ordered_hooks[name] = others_expected["hooks"][name];
  }
  // Assigning to a key that exists keeps its position, so "hooks" stays between "model" and
  // "permissions".
  others_expected["hooks"] = ordered_hooks;

  // Another path and an extra argument still count as kiv's stop hook, so no second one is added.
  // The waiter is a different command and is still missing.
  const std::string stop_only =
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"/usr/local/bin/kiv hook stop --quiet"}]}]}})";
  Json stop_only_expected = Json::parse(stop_only);
  // Stop is already in the text and stays the first key; these four follow it.
  for (const char* name : {"SessionStart", "UserPromptSubmit", "PostToolUse", "SessionEnd"}) {
    stop_only_expected["hooks"][name] = all_kiv_hooks()[name];
  }
  // The waiter joins the Stop hook that is there, after it.
  stop_only_expected["hooks"]["Stop"].push_back(wait_group());

  // An install made before the waiter existed gains it, and only it.
  Json before_waiter = Json{{"hooks", all_kiv_hooks()}};
  // Replaces the array in place, so Stop stays between PostToolUse and SessionEnd and adding the
  // waiter's group gives exactly all_kiv_hooks().
  before_waiter["hooks"]["Stop"] = Json::array({kiv_group("stop")});
  const std::string before_waiter_text = before_waiter.dump(2) + "\n";

  struct Case {
    const char* name;
    // nullopt stands for no file, an empty string for a file with nothing in it; both must give
    // the same result.
    std::optional<std::string> existing;
    Json expected;
    // Compared in order: Wait is listed before SessionEnd even when Stop itself was not added.
    std::vector<HookEvent> added;
  };
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, Json{{"hooks", all_kiv_hooks()}}, kAll},
      {"an empty file", std::string(""), Json{{"hooks", all_kiv_hooks()}}, kAll},
      {"white space only", std::string(" \r\n\t"), Json{{"hooks", all_kiv_hooks()}}, kAll},
      {"an empty object", std::string("{}"), Json{{"hooks", all_kiv_hooks()}}, kAll},
      {"an empty hooks object", std::string(R"({"hooks":{}})"), Json{{"hooks", all_kiv_hooks()}}, kAll},
      {"other settings and hooks", others, others_expected, kAll},
      {"kiv's stop hook under another path", stop_only, stop_only_expected,
       {HookEvent::SessionStart, HookEvent::UserPromptSubmit, HookEvent::PostToolUse, HookEvent::Wait,
        HookEvent::SessionEnd}},
      {"an install from before the waiter", before_waiter_text, Json{{"hooks", all_kiv_hooks()}}, {HookEvent::Wait}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string_view borrows the case's own string, which outlives the call.
    auto merged = merge_hook_settings(c.existing ? std::optional<std::string_view>(*c.existing) : std::nullopt);
    // ASSERT leaves the whole test, so later cases do not run; it is needed because `merged` is
    // dereferenced below.
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->added, c.added);
    // back() on an empty string is undefined, hence ASSERT here and not EXPECT.
    ASSERT_FALSE(merged->text.empty());
    EXPECT_EQ(merged->text.back(), '\n');
    // Same keys in the same order, same values.
    EXPECT_EQ(Json::parse(merged->text).dump(), c.expected.dump());

    // Idempotent: merging the result again adds nothing and keeps the bytes.
    auto again = merge_hook_settings(merged->text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->added.empty());
    // Stricter than the parsed comparison above: a change of white space alone would fail here.
    EXPECT_EQ(again->text, merged->text);
  }
}

// The entries also lack "timeout", some lack "type", and one has its own matcher: the command
// alone decides whether a hook counts as present. After JSON decoding, the PostToolUse command has
// a backslash path, two spaces and a tab between its words.
TEST(HookSettings, SettingsWithAllHooksKeepTheirBytesExactly) {
  // Hand-formatted, kiv's hooks present in other spellings: nothing to add,
  // so the text is returned as it was (no reformatting).
  const std::string text =
      "{\"hooks\":{\"SessionStart\":[{\"matcher\":\"startup\",\"hooks\":[{\"type\":\"command\",\"command\":\"kiv hook session-start\"}]}],\n"
      " \"UserPromptSubmit\":[{\"hooks\":[{\"command\":\"'/opt/kiv/bin/kiv' hook user-prompt-submit\"}]}],\n"
      " \"PostToolUse\":[{\"hooks\":[{\"command\":\"C:\\\\tools\\\\kiv.exe  hook\\tpost-tool-use\"}]}],\n"
      " \"Stop\":[{\"hooks\":[{\"command\":\"kiv hook stop\"}]},{\"hooks\":[{\"command\":\"kiv hook wait\",\"async\":true}]}],\"SessionEnd\":[{\"hooks\":[{\"command\":\"kiv hook session-end\"}]}]}}";
  auto merged = merge_hook_settings(text);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_TRUE(merged->added.empty());
  // The input has no final newline and none may be added, unlike in a text the merge has changed.
  EXPECT_EQ(merged->text, text);
}

TEST(HookSettings, RefusesSettingsItCannotMergeWithoutLoss) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  // A "hooks" value of null is refused, not taken as absent, whereas the empty object in the first
  // test is accepted. An event must be an array, since kiv's group is appended to it.
  const std::vector<Case> cases = {
      {"truncated object", R"({"model":"opus")", "not valid JSON"},
      {"a comment", "{ // mine\n}", "not valid JSON"},
      {"trailing garbage", "{} x", "not valid JSON"},
      {"an array", "[]", "not a JSON object"},
      {"a string", R"("hooks")", "not a JSON object"},
      {"hooks is a list", R"({"hooks":[]})", R"("hooks" is not a JSON object)"},
      {"hooks is null", R"({"hooks":null})", R"("hooks" is not a JSON object)"},
      {"an event is an object", R"({"hooks":{"Stop":{"command":"x"}}})", R"("hooks"."Stop" is not a JSON array)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_hook_settings(c.text);
    ASSERT_FALSE(merged);
    // Looks for a part of the message, so the wording around it may change; the key names and the
    // reason may not.
    EXPECT_NE(merged.error().find(c.error_part), std::string::npos) << merged.error();
  }
}

TEST(HookSettings, RecognisesKivsHookCommands) {
  struct Case {
    std::string command;
    HookEvent event;
    bool ours;
  };
  // The program's file name, "hook" and the event must each match as a whole word: "notkiv",
  // "hooks" and "stopper" fail. Quotes keep a path with spaces together, but must be closed and
  // end the word, so "kiv"x is not ours. Further arguments are ignored, and the same command is
  // not ours when asked about another event.
  const std::vector<Case> cases = {
      {"kiv hook stop", HookEvent::Stop, true},
      {"  kiv   hook stop  ", HookEvent::Stop, true},
      {"/usr/bin/kiv hook stop", HookEvent::Stop, true},
      {"\"C:\\Program Files\\kiv\\kiv.exe\" hook stop", HookEvent::Stop, true},
      {"\"C:\\kiv\\kiv.exe\" hook stop", HookEvent::Stop, true},
      {"kiv hook stop --verbose", HookEvent::Stop, true},
      {"kiv hook stop", HookEvent::SessionEnd, false},
      {"kiv hook stopper", HookEvent::Stop, false},
      {"notkiv hook stop", HookEvent::Stop, false},
      {"kiv hooks stop", HookEvent::Stop, false},
      {"'kiv' hook stop", HookEvent::Stop, true},
      {"\"kiv\"x hook stop", HookEvent::Stop, false},
      {"\"kiv hook stop", HookEvent::Stop, false},
      {"kiv hook", HookEvent::Stop, false},
      {"", HookEvent::Stop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // EXPECT lets the remaining rows run after a mismatch; the trace names the command that
    // failed.
    EXPECT_EQ(kiv::claude::is_kiv_hook_command(c.command, c.event), c.ours);
  }
}

}  // namespace
